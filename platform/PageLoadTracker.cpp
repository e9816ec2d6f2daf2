#include "platform/PageLoadTracker.h"

void PageLoadTracker::mainFrameLoadStarted()
{
    bool own = m_ownLoadsPending > 0;
    if (own)
        --m_ownLoadsPending;
    m_currentRestores = !own && m_restoreNext;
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
