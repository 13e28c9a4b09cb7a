// The page side of the shell's bridge, run in every frame before the page's own scripts. The
// shell appends the call with the endpoints, e.g. ("casewarden-ipc://call/", "casewarden-ipc://channel/").
//
//   window.__CASEWARDEN__.invoke(key, args) -> Promise: the command's value; rejects with the
//       error text (a string) of a refused or failed call.
//   window.__CASEWARDEN__.listen(event, handler) -> Promise of a function that stops listening;
//       handler receives {event, id, payload}.
//
// Each document opens its own channel before its first call: a reply that never ends, which
// begins with the document's token and then carries the events for this document's listeners.
// Calls name the token; the shell takes it only with the Origin that opened the channel. When the
// document goes away the engine ends the channel, and the shell drops what the document held.
(function (callEndpoint, channelEndpoint) {
  'use strict';
  if (window.__CASEWARDEN__) return;

  // Kept before the page's scripts run, so that a page replacing them does not break calls.
  const fetchFn = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const apply = Reflect.apply;
  const hasOwn = Object.prototype.hasOwnProperty;
  const isArray = Array.isArray;
  const getReader = ReadableStream.prototype.getReader;
  const readChunk = ReadableStreamDefaultReader.prototype.read;
  const decoder = new TextDecoder();
  const decode = TextDecoder.prototype.decode;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const then = Promise.prototype.then;
  const defer = setTimeout;

  // Listener id -> {event, handler}; no prototype, so nothing the page changes reaches a lookup.
  const handlers = Object.create(null);
  // Events that came for an id while a listen call had not resolved yet: it may be that one's.
  const early = Object.create(null);
  let earlyCount = 0;
  let listening = 0;
  let channel = null;  // Promise of the document token, or of null without one

  function deliver(message) {
    if (!message || typeof message.event !== 'string' || !isArray(message.ids)) return;
    for (const id of message.ids) {
      const listener = handlers[id];
      if (!listener) {
        if (listening > 0 && earlyCount < 256) {
          (early[id] = early[id] || []).push(message);
          earlyCount++;
        }
        continue;
      }
      if (listener.event !== message.event) continue;
      try {
        listener.handler({event: message.event, id: id, payload: message.payload});
      } catch (e) {
        // One failing handler does not keep the event from the others.
        defer(() => {
          throw e;
        });
      }
    }
  }

  function openChannel() {
    const opened = new Promise((resolve) => {
      let resolved = false;
      let live = false;  // refused channels are not asked for again
      const settle = (token) => {
        if (!resolved) {
          resolved = true;
          live = token !== null;
          resolve(token);
          return;
        }
        // The channel ended while this document lives on: the shell dropped its listeners, so do
        // we, and the next call opens a new one.
        if (!live || channel !== opened) return;
        channel = null;
        for (const id in handlers) delete handlers[id];
      };
      apply(then, fetchFn(channelEndpoint, {method: 'POST', body: '', cache: 'no-store'}), [(response) => {
        const reader = apply(getReader, response.body, []);
        let buffered = '';
        const pump = () => apply(then, apply(readChunk, reader, []), [(chunk) => {
          if (chunk.done) return settle(null);
          buffered += apply(decode, decoder, [chunk.value, {stream: true}]);
          let end;
          while ((end = apply(indexOf, buffered, ['\n'])) >= 0) {
            const line = apply(slice, buffered, [0, end]);
            buffered = apply(slice, buffered, [end + 1]);
            let message;
            try {
              message = parse(line);
            } catch (e) {
              continue;
            }
            if (!resolved) {
              settle(message && typeof message.document === 'string' ? message.document : null);
            } else {
              deliver(message);
            }
          }
          pump();
        }, () => settle(null)]);
        pump();
      }, () => settle(null)]);
    });
    return opened;
  }

  function invoke(key, args) {
    let body;
    try {
      body = stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (body === undefined) body = 'null';
    if (!channel) channel = openChannel();
    return apply(then, channel, [(token) => {
      const query = token ? '?document=' + token : '';
      return fetchFn(callEndpoint + encode(String(key)) + query, {method: 'POST', body: body, cache: 'no-store'})
          .then((response) => response.json(), () => {
            throw 'the call did not reach the application';
          })
          .then((reply) => {
            if (reply && apply(hasOwn, reply, ['ok'])) return reply.ok;
            throw reply && typeof reply.error === 'string' ? reply.error : 'malformed reply';
          }, (e) => {
            throw typeof e === 'string' ? e : 'malformed reply';
          });
    }]);
  }

  function listen(event, handler) {
    listening++;
    const done = () => {
      if (--listening === 0) {
        for (const id in early) delete early[id];
        earlyCount = 0;
      }
    };
    return apply(then, invoke('plugin:event|listen', {event: event}), [(id) => {
      handlers[id] = {event: event, handler: handler};
      const waiting = early[id];
      if (waiting) {
        delete early[id];
        earlyCount -= waiting.length;
        for (const message of waiting) deliver(message);
      }
      done();
      return () => {
        delete handlers[id];
        return invoke('plugin:event|unlisten', {event: event, eventId: id});
      };
    }, (e) => {
      done();
      throw e;
    }]);
  }

  Object.defineProperty(window, '__CASEWARDEN__', {
    value: Object.freeze({invoke: invoke, listen: listen}),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
