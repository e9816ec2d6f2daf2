#include "platform/PageLoadTracker.h"

void PageLoadTracker::mainFrameLoadStarted()
{
    m_currentIsOwn = m_ownLoadsPending > 0;
    if (m_ownLoadsPending > 0)
        --m_ownLoadsPending;
    m_currentRestores = !m_currentIsOwn && m_restoreNext;
    m_restoreNext = false;
    m_failed = false;
}

PageLoadTracker::Finish PageLoadTracker::mainFrameLoadFinished()
{
    Finish finish;
    finish.loadPageText = m_currentRestores;
    // The blank stand-in gets no token: the page text replacing it will.
    finish.handToken = !m_failed && !finish.loadPageText;
    m_currentRestores = false;
    return finish;
}
