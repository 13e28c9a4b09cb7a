// A click on a link that would open a new window (target "_blank", or Ctrl or Shift held) goes
// to the opener facility instead, for the protocols the system should handle. Runs in the bubble
// phase so that the page's own handlers come first and may cancel the click.
(function () {
  "use strict";
  var PROTOCOLS = ["http:", "https:", "mailto:", "tel:"];

  function linkOf(event) {
    var path = typeof event.composedPath === "function" ? event.composedPath() : [event.target];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && (node.localName === "a" || node.localName === "area") &&
          typeof node.href === "string" && node.href !== "") {
        return node;
      }
    }
    return null;
  }

  function targetOf(link) {
    if (link.hasAttribute("target")) return link.getAttribute("target");
    var base = document.querySelector("base[target]");
    return base ? base.getAttribute("target") : "";
  }

  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var link = linkOf(event);
    if (!link) return;
    var newWindow = targetOf(link).toLowerCase() === "_blank" || event.ctrlKey || event.shiftKey;
    if (!newWindow) return;
    var url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (e) {
      return;
    }
    if (PROTOCOLS.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    var bridge = window.__CASEWARDEN__;
    if (!bridge || typeof bridge.invoke !== "function") return;
    bridge.invoke("plugin:opener|open_url", { url: url.href }).catch(function (error) {
      console.error(error);
    });
  });
})();
