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
// document goes away the engine ends the channel, and the shell drops what the document held. A
// channel can also end while the document lives on (window.stop(), the back/forward cache, a page
// that stopped reading): the listeners are then registered again on a new channel, under the ids
// the page already has.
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
  const now = Date.now;
  const Controller = AbortController;
  const abort = AbortController.prototype.abort;
  const signalOf = Object.getOwnPropertyDescriptor(AbortController.prototype, 'signal').get;
  const addListener = EventTarget.prototype.addEventListener;

  // Listener id -> {event, handler, current}: current is the id the shell knows the listener by on
  // the present channel (null while it has none). No prototype, so nothing the page changes
  // reaches a lookup.
  const handlers = Object.create(null);
  // The shell's id on the present channel -> listener id.
  const routes = Object.create(null);
  // Events that came for a shell id while a listen call had not resolved yet: it may be that one's.
  const early = Object.create(null);
  let earlyCount = 0;
  let listening = 0;
  // The present channel: {opened: Promise of {token, error}, controller}, or null.
  let channel = null;
  // Counts the channels that ended; a listen answered after its channel ended is of no use.
  let generation = 0;

  function deliver(message) {
    if (!message || typeof message.event !== 'string' || !isArray(message.ids)) return;
    for (const current of message.ids) {
      const id = routes[current];
      const listener = id === undefined ? undefined : handlers[id];
      if (!listener) {
        if (listening > 0 && earlyCount < 256) {
          (early[current] = early[current] || []).push(message);
          earlyCount++;
        }
        continue;
      }
      if (listener.event !== message.event) continue;
      try {
        listener.handler({event: message.event, id: +id, payload: message.payload});
      } catch (e) {
        // One failing handler does not keep the event from the others.
        defer(() => {
          throw e;
        });
      }
    }
  }

  // The present channel is gone: nothing the shell knew of our listeners holds any longer.
  function forgetChannel() {
    channel = null;
    generation++;
    for (const current in routes) delete routes[current];
    for (const id in handlers) handlers[id].current = null;
  }

  function openChannel() {
    const controller = new Controller();
    const openedAt = now();
    let resolved = false;
    let live = false;
    const entry = {controller: controller};
    entry.opened = new Promise((resolve) => {
      const settle = (result) => {
        if (!resolved) {
          resolved = true;
          live = result.token !== null;
          // A refused channel is asked for again by a later call, not at once.
          if (!live) defer(() => channel === entry && (channel = null), 1000);
          resolve(result);
          return;
        }
        if (!live || channel !== entry) return;
        // Ended while this document lives on: listen again on a new channel. A channel that ended
        // right after it opened is not followed at once by the next.
        forgetChannel();
        defer(relisten, now() - openedAt < 1000 ? 1000 : 0);
      };
      const refused = (text) => settle({token: null, error: text});
      const request = {method: 'POST', body: '', cache: 'no-store', signal: apply(signalOf, controller, [])};
      apply(then, fetchFn(channelEndpoint, request), [(response) => {
        const reader = apply(getReader, response.body, []);
        let buffered = '';
        const pump = () => apply(then, apply(readChunk, reader, []), [(chunk) => {
          if (chunk.done) return refused(null);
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
              if (message && typeof message.document === 'string') {
                settle({token: message.document, error: null});
              } else {
                refused(message && typeof message.error === 'string' ? message.error : null);
              }
            } else {
              deliver(message);
            }
          }
          pump();
        }, () => refused(null)]);
        pump();
      }, () => refused(null)]);
    });
    return entry;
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
    return apply(then, channel.opened, [(opened) => {
      // Listening needs the channel: the reason it was refused is the answer.
      if (!opened.token && opened.error && key === 'plugin:event|listen') throw opened.error;
      const query = opened.token ? '?document=' + opened.token : '';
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

  // Registers a listener of event with the shell: resolves with {current, live}, its id there and
  // whether the channel it was registered on is still the present one.
  function register(event) {
    listening++;
    const since = generation;
    const done = () => {
      if (--listening === 0) {
        for (const current in early) delete early[current];
        earlyCount = 0;
      }
    };
    return apply(then, invoke('plugin:event|listen', {event: event}), [(current) => {
      done();
      return {current: current, live: generation === since};
    }, (e) => {
      done();
      throw e;
    }]);
  }

  // The listener now has this id with the shell: route its events, and those that came early.
  function attach(id, current) {
    handlers[id].current = current;
    routes[current] = id;
    const waiting = early[current];
    if (waiting) {
      delete early[current];
      earlyCount -= waiting.length;
      for (const message of waiting) deliver(message);
    }
  }

  function relisten() {
    for (const id in handlers) {
      const listener = handlers[id];
      if (listener.current !== null || listener.pending) continue;
      listener.pending = true;
      apply(then, register(listener.event), [(registered) => {
        listener.pending = false;
        if (handlers[id] !== listener) {
          if (registered.live) invoke('plugin:event|unlisten', {event: listener.event, eventId: registered.current});
        } else if (registered.live) {
          attach(id, registered.current);
        } else {
          relisten();
        }
      }, () => {
        // Not now (a refused channel, say): again in a while.
        listener.pending = false;
        defer(relisten, 1000);
      }]);
    }
  }

  function listen(event, handler) {
    return apply(then, register(event), [(registered) => {
      // The first id the shell gives stays the listener's id for the page.
      const id = registered.current;
      handlers[id] = {event: event, handler: handler, current: null, pending: false};
      if (registered.live) {
        attach(id, id);
      } else {
        relisten();
      }
      return () => {
        const listener = handlers[id];
        if (!listener) return Promise.resolve(null);
        delete handlers[id];
        if (listener.current === null) return Promise.resolve(null);
        delete routes[listener.current];
        return invoke('plugin:event|unlisten', {event: event, eventId: listener.current});
      };
    }]);
  }

  // A page kept in the back/forward cache is not shown and hears nothing: its channel ends when
  // it is hidden, and its listeners are registered again when it is shown.
  apply(addListener, window, ['pagehide', (e) => {
    if (!e.persisted || !channel) return;
    const ended = channel;
    forgetChannel();
    apply(abort, ended.controller, []);
  }]);
  apply(addListener, window, ['pageshow', (e) => {
    if (e.persisted) relisten();
  }]);

  Object.defineProperty(window, '__CASEWARDEN__', {
    value: Object.freeze({invoke: invoke, listen: listen}),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
