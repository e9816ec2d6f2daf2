// Maps the page's quarnmedia URLs to the loopback media server (platform/gtk/LoopbackMediaServer.h).
// The host writes the server's base URL, as a string literal, over the placeholder that `base` is given.
(function () {
    "use strict";
    const base = BASE_URL;
    const scheme = "quarnmedia://";
    // HTTP never carries a fragment, so a "#" goes into the path escaped: the host then sees that the
    // media URL had one and refuses it, as it does on the custom scheme.
    function map(value) {
        if (typeof value === "string" && value.slice(0, scheme.length).toLowerCase() === scheme)
            return base + value.slice(scheme.length).replace(/#/g, "%23");
        return value;
    }
    function mapAny(value) {
        if (typeof URL !== "undefined" && value instanceof URL)
            return map(value.href);
        return map(value);
    }
    function isMediaElement(element) {
        return element instanceof HTMLMediaElement || element instanceof HTMLSourceElement;
    }

    const originalFetch = window.fetch;
    if (originalFetch) {
        window.fetch = function (input, init) {
            if (typeof Request !== "undefined" && input instanceof Request) {
                const mapped = map(input.url);
                if (mapped !== input.url)
                    input = new Request(mapped, input);
            } else
                input = mapAny(input);
            return originalFetch.call(this, input, init);
        };
    }

    const originalOpen = XMLHttpRequest.prototype.open;
    XMLHttpRequest.prototype.open = function (method, url, ...rest) {
        return originalOpen.call(this, method, mapAny(url), ...rest);
    };

    for (const proto of [HTMLMediaElement.prototype, HTMLSourceElement.prototype]) {
        const descriptor = Object.getOwnPropertyDescriptor(proto, "src");
        if (!descriptor || !descriptor.set)
            continue;
        Object.defineProperty(proto, "src", {
            configurable: true,
            enumerable: descriptor.enumerable,
            get: descriptor.get,
            set(value) { descriptor.set.call(this, mapAny(value)); },
        });
    }

    const originalSetAttribute = Element.prototype.setAttribute;
    Element.prototype.setAttribute = function (name, value) {
        if (isMediaElement(this) && String(name).toLowerCase() === "src")
            value = mapAny(String(value));
        return originalSetAttribute.call(this, name, value);
    };

    // Markup and any other way of setting the attribute: rewritten as soon as it shows.
    function fix(element) {
        if (!isMediaElement(element))
            return;
        const value = element.getAttribute("src");
        if (value !== null && map(value) !== value)
            originalSetAttribute.call(element, "src", map(value));
    }
    function scan(node) {
        if (node.nodeType !== 1)
            return;
        fix(node);
        if (node.querySelectorAll)
            node.querySelectorAll("video, audio, source").forEach(fix);
    }
    new MutationObserver(function (records) {
        for (const record of records) {
            if (record.type === "attributes")
                fix(record.target);
            else
                record.addedNodes.forEach(scan);
        }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["src"] });
})();
