// The page's alert and confirm go to the dialog facility. Both return at once: alert gives the
// call's promise, and confirm answers false, since a native answer can only come later and a
// page that tests the result must not take an unanswered question for consent.
(function () {
  "use strict";

  function send(command, message) {
    var bridge = window.__CASEWARDEN__;
    if (!bridge || typeof bridge.invoke !== "function") {
      return Promise.reject(new Error("the page bridge is not available"));
    }
    return bridge.invoke("plugin:dialog|" + command, {
      message: message === undefined ? "" : String(message),
    });
  }

  function report(error) {
    console.error(error);
  }

  window.alert = function (message) {
    var call = send("message", message);
    call.catch(report);
    return call;
  };

  window.confirm = function (message) {
    send("confirm", message).catch(report);
    return false;
  };
})();
