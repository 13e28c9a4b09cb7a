// The page side of the shell's bridge, run in every frame before the page's own scripts. The
// shell appends the call with the endpoint, e.g. ("casewarden-local://ipc/").
//
//   window.__CASEWARDEN__.invoke(key, args) -> Promise: the command's value; rejects with the
//       error text (a string) of a refused or failed call.
//   window.__CASEWARDEN__.listen(event, handler) -> Promise of a function that stops listening;
//       handler receives {event, id, payload}.
//   window.__CASEWARDEN__.deliverEvent({event, payload, ids}): called by the shell.
(function (endpoint) {
  'use strict';
  if (window.__CASEWARDEN__) return;

  // Kept before the page's scripts run, so that a page replacing them does not break calls.
  const fetchFn = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const encode = encodeURIComponent;
  const handlers = new Map();  // listener id -> {event, handler}

  function invoke(key, args) {
    let body;
    try {
      body = stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (body === undefined) body = 'null';
    return fetchFn(endpoint + encode(String(key)), {method: 'POST', body: body, cache: 'no-store'})
        .then((response) => response.json(), () => {
          throw 'the call did not reach the application';
        })
        .then((reply) => {
          if (reply && Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
          throw reply && typeof reply.error === 'string' ? reply.error : 'malformed reply';
        }, (e) => {
          throw typeof e === 'string' ? e : 'malformed reply';
        });
  }

  function listen(event, handler) {
    return invoke('plugin:event|listen', {event: event}).then((id) => {
      handlers.set(id, {event: event, handler: handler});
      return () => {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', {event: event, eventId: id});
      };
    });
  }

  function deliverEvent(message) {
    const ids = Array.isArray(message.ids) ? message.ids : [];
    for (const id of ids) {
      const listener = handlers.get(id);
      if (!listener || listener.event !== message.event) continue;
      try {
        listener.handler({event: message.event, id: id, payload: message.payload});
      } catch (e) {
        // One failing handler does not keep the event from the others.
        setTimeout(() => {
          throw e;
        });
      }
    }
  }

  Object.defineProperty(window, '__CASEWARDEN__', {
    value: Object.freeze({invoke: invoke, listen: listen, deliverEvent: deliverEvent}),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
