// Which main-frame loads of the web view hand the token to the page, and which must load the page
// text again. Pure logic, fed by a desktop's web view with what it tells of each navigation and load.
//
// WebKitGTK reloads a page loaded from a string as an empty about:blank document, so a reload or a
// history navigation of the host's own page is answered by loading the page text again. Only those:
// a navigation the page makes to about:blank itself stays blank, as it would on any engine. This can
// go once the engine keeps the string's content across a reload.
//
// Main thread only.
#pragma once

enum class NavigationKind {
    Reload,
    BackForward,
    Other,
};

class PageLoadTracker {
public:
    // The host is about to load the page text itself.
    void pageTextRequested() { ++m_ownLoadsPending; }
    // The navigation policy allowed a navigation of this kind (of the main frame or of a subframe:
    // the engine does not tell which).
    void navigationAllowed(NavigationKind kind) { m_restoreNext = kind != NavigationKind::Other; }
    void mainFrameLoadStarted();
    void mainFrameLoadFailed() { m_failed = true; }

    struct Finish {
        bool handToken { false }; // the load finished: the page gets the token
        bool loadPageText { false }; // a reload or history step left a blank page: load the text again
    };
    Finish mainFrameLoadFinished();

private:
    unsigned m_ownLoadsPending { 0 };
    bool m_restoreNext { false };
    bool m_currentRestores { false };
    bool m_failed { false };
};
