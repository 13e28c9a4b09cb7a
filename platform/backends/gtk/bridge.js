// The page side of the shell's bridge, run in every frame before the page's own scripts. The
// shell appends the call with the endpoints and how long a live channel may stay silent, e.g.
// ("casewarden-ipc://call/", "casewarden-ipc://channel/", 4000).
//
//   window.__CASEWARDEN__.invoke(key, args) -> Promise: the command's value; rejects with the
//       error text (a string) of a refused or failed call.
//   window.__CASEWARDEN__.listen(event, handler) -> Promise of a function that stops listening;
//       handler receives {event, id, payload}.
//
// Before its first call a page asks for a channel: a reply that never ends, which begins with the
// token of the page's document in the shell and then carries the events for its listeners, one
// numbered line each. Calls name the token; the shell takes it only with the Origin that made it.
// What the page holds in the shell (listeners, open files) is its document's: when the channel
// ends while the page lives on (window.stop(), a navigation that never commits, the back/forward
// cache), the page asks again with its token and the number of the last event it read, and carries
// on as before. A channel can also stall without ending (the engine's network process died under
// it): the shell writes an empty line now and then, and a channel silent for longer is given up.
// A page that unloads for good tells the shell so. Only when the shell has let the document go (the
// page stayed away too long) does the page get a new one, and its listeners are then registered
// again under the ids the page already has.
(function (callEndpoint, channelEndpoint, silenceMs) {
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
  const endsWith = String.prototype.endsWith;
  const then = Promise.prototype.then;
  const defer = setTimeout;
  const every = setInterval;
  const stopEvery = clearInterval;
  const now = Date.now;
  const Controller = AbortController;
  const abort = AbortController.prototype.abort;
  const signalOf = Object.getOwnPropertyDescriptor(AbortController.prototype, 'signal').get;
  const addListener = EventTarget.prototype.addEventListener;
  const isTop = window === window.top;
  const unknownPage = 'the calling page is not known to the application';
  const notReceived = 'the call did not reach the application';
  const SyntaxErrorType = SyntaxError;
  const warn = console.warn;
  // Waits before asking again for the outcome of a call whose request was cancelled.
  const askAgainAfter = [0, 50, 200, 500, 1000, 2000, 4000];

  // Listener id -> {event, handler, current}: current is the id the shell knows the listener by in
  // the present document (null while it has none). No prototype, so nothing the page changes
  // reaches a lookup.
  const handlers = Object.create(null);
  // The shell's id in the present document -> listener id.
  const routes = Object.create(null);
  // Events that came for a shell id while a listen call had not resolved yet: it may be that one's.
  // Kept until every listen under way has been routed.
  const early = Object.create(null);
  let earlyCount = 0;
  let listening = 0;
  // The page's document in the shell: its token, and the number of the last event line read.
  let token = null;
  let seen = 0;
  // Counts the documents the shell made for this page: a listen answered for an earlier one is of
  // no use.
  let generation = 0;
  // The present channel: {opened: Promise of the refusal text or null, controller}, or null.
  let channel = null;
  // Why the shell gave this page no document, while that holds.
  let refusal = null;
  let hidden = false;
  // The calls of the present document are numbered. The shell keeps each one's outcome until the
  // page says it has it, with its next call or a while later, together with the last event read.
  let nextCall = 1;
  let settled = [];
  let toldSeen = 0;
  let ackTimer = null;
  // Listeners stopped in the shell whose routes stay until the events sent before are read:
  // {id, current, seq}.
  let closing = [];
  // A page without a document has no numbers: its calls go one after another, in order.
  let lastUnnumbered = Promise.resolve();

  function deliver(message) {
    if (!message || typeof message.event !== 'string' || !isArray(message.ids)) return;
    // A line sent again after a new channel, which the page had read already.
    if (typeof message.seq === 'number') {
      if (message.seq <= seen) return;
      if (message.seq > seen + 1) {
        apply(warn, console, ['Casewarden: ' + (message.seq - seen - 1) +
            ' events were dropped while this page had no channel (it may be held at most 1024 events and 64 MiB)']);
      }
      seen = message.seq;
      acknowledgeLater();
    }
    for (const current of message.ids) handOut(message, current);
    finishClosing();
  }

  function handOut(message, current) {
    const id = routes[current];
    const listener = id === undefined ? undefined : handlers[id];
    if (!listener) {
      if (listening > 0 && earlyCount < 256) {
        (early[current] = early[current] || []).push(message);
        earlyCount++;
      }
      return;
    }
    if (listener.event !== message.event) return;
    try {
      listener.handler({event: message.event, id: +id, payload: message.payload});
    } catch (e) {
      // One failing handler does not keep the event from the others.
      defer(() => {
        throw e;
      });
    }
  }

  // Listeners whose last events have been read stop here too.
  function finishClosing() {
    if (!closing.length) return;
    const still = [];
    for (const c of closing) {
      if (c.seq > seen) {
        still[still.length] = c;
        continue;
      }
      if (routes[c.current] === c.id) delete routes[c.current];
      if (handlers[c.id] && handlers[c.id].current === c.current) delete handlers[c.id];
    }
    closing = still;
  }

  // Tells the shell soon what the page has: the outcomes of its calls, the events it read.
  function acknowledgeLater() {
    if (ackTimer !== null) return;
    ackTimer = defer(() => {
      ackTimer = null;
      if (!token || hidden || (!settled.length && seen <= toldSeen)) return;
      const told = takeAcknowledgements();
      const sent = fetchFn(channelEndpoint + '?document=' + token + told.query, {method: 'POST', body: '', cache: 'no-store'});
      // Not told now: the page's next call or event tells it.
      apply(then, sent, [undefined, () => giveBack(told)]);
    }, 250);
  }

  // What the next request to the shell tells it; given back should the request not arrive.
  function takeAcknowledgements() {
    let list = '';
    for (const n of settled) list += (list ? ',' : '') + n;
    const told = {numbers: settled, doc: token, query: '&ack=' + list + '&seen=' + seen};
    settled = [];
    toldSeen = seen;
    return told;
  }

  function giveBack(told) {
    if (told.doc !== token) return;
    for (const n of told.numbers) settled[settled.length] = n;
    toldSeen = 0;
  }

  // The shell made a new document for this page: nothing it knew of the listeners holds any more.
  function newDocument(made) {
    token = made;
    seen = 0;
    nextCall = 1;
    settled = [];
    toldSeen = 0;
    generation++;
    for (const c of closing) delete handlers[c.id];
    closing = [];
    for (const current in routes) delete routes[current];
    for (const id in handlers) handlers[id].current = null;
    relisten();
  }

  function openChannel() {
    const controller = new Controller();
    const openedAt = now();
    const entry = {controller: controller};
    let heard = openedAt;
    const watchdog = every(() => {
      if (now() - heard > silenceMs) apply(abort, controller, []);
    }, 1000);
    const query = token ? '?document=' + token + '&seen=' + seen : isTop ? '?top=1' : '';
    entry.opened = new Promise((resolve) => {
      let settled = false;
      const ended = (text) => {
        stopEvery(watchdog);
        if (!settled) {
          settled = true;
          refusal = token ? null : text || 'the page has no channel to the application';
          resolve(refusal);
          // Asked for again a while later: by the page's next call, or here while it has a document.
          defer(() => {
            if (channel !== entry) return;
            channel = null;
            if (token && !hidden) ensureChannel();
          }, 1000);
          return;
        }
        if (channel !== entry) return;
        channel = null;
        // Ended while the page lives on: carry on over a new one, at once unless this one was short-lived.
        if (!hidden) defer(() => channel || hidden || ensureChannel(), now() - openedAt < 1000 ? 1000 : 0);
      };
      const request = {method: 'POST', body: '', cache: 'no-store', signal: apply(signalOf, controller, [])};
      apply(then, fetchFn(channelEndpoint + query, request), [(response) => {
        const reader = apply(getReader, response.body, []);
        let buffered = '';
        const pump = () => apply(then, apply(readChunk, reader, []), [(chunk) => {
          if (chunk.done) return ended(null);
          heard = now();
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
            if (settled) {
              deliver(message);
            } else if (message && typeof message.document === 'string') {
              settled = true;
              refusal = null;
              if (message.resumed !== true || message.document !== token) newDocument(message.document);
              resolve(null);
            } else {
              return ended(message && typeof message.error === 'string' ? message.error : null);
            }
          }
          pump();
        }, () => ended(null)]);
        pump();
      }, () => ended(null)]);
    });
    return entry;
  }

  function ensureChannel() {
    if (!channel) channel = openChannel();
    return channel;
  }

  // The reply of a call: resolves with {ok} or {error}, with the shell's "seq" beside; rejects with
  // the text of a call the application did not and will not carry out, or whose outcome is lost.
  function call(key, args) {
    let body;
    try {
      body = stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (body === undefined) body = 'null';
    const opened = ensureChannel().opened;
    // A page with a document calls at once, whatever its channel is doing.
    return apply(then, token ? Promise.resolve(null) : opened, [() => token ? numbered(key, body) : unnumbered(key, body)]);
  }

  function send(url, body) {
    const reply = apply(then, fetchFn(url, {method: 'POST', body: body, cache: 'no-store'}), [(response) => response.json()]);
    return apply(then, reply, [undefined, (e) => {
      // A reply that came whole but is no JSON is the answer; anything else may have been cut off.
      throw e instanceof SyntaxErrorType ? 'malformed reply' : null;
    }]);
  }

  function numbered(key, body) {
    const doc = token;
    const n = nextCall++;
    const told = takeAcknowledgements();
    const url = callEndpoint + encode(String(key)) + '?document=' + doc + '&call=' + n + told.query;
    return apply(then, send(url, body), [(reply) => settle(doc, n, reply), (e) => {
      if (e !== null) throw e;
      // The request was cancelled (window.stop(), a navigation that never commits): whether the
      // call arrived, only the shell knows.
      return outcomeOf(doc, n, told, 0);
    }]);
  }

  function outcomeOf(doc, n, told, attempt) {
    const asked = send(channelEndpoint + '?document=' + doc + '&outcome=' + n, '');
    return apply(then, asked, [(reply) => {
      if (reply && reply.unreceived === true) {
        giveBack(told);
        settle(doc, n, null);
        throw notReceived;
      }
      if (reply && reply.lost === true) throw 'the outcome of the call is not known: the page\'s document in the application ended';
      return settle(doc, n, reply);
    }, (e) => {
      if (e !== null || attempt + 1 >= askAgainAfter.length) {
        throw 'the outcome of the call is not known: the application could not be asked';
      }
      const later = new Promise((resolve) => defer(resolve, askAgainAfter[attempt + 1]));
      return apply(then, later, [() => outcomeOf(doc, n, told, attempt + 1)]);
    }]);
  }

  // The page has call n's outcome: the shell is told so soon.
  function settle(doc, n, reply) {
    if (doc === token) {
      settled[settled.length] = n;
      acknowledgeLater();
    }
    return reply;
  }

  function unnumbered(key, body) {
    const run = () => apply(then, send(callEndpoint + encode(String(key)), body), [undefined, (e) => {
      throw e !== null ? e : 'the outcome of the call is not known: the page has no channel to the application';
    }]);
    const done = apply(then, lastUnnumbered, [run, run]);
    lastUnnumbered = apply(then, done, [undefined, () => {}]);
    return done;
  }

  // Resolves with the reply of a call that succeeded ({ok, seq}), rejects with the error text.
  function invokeReply(key, args) {
    return apply(then, call(key, args), [(reply) => {
      if (reply && apply(hasOwn, reply, ['ok'])) return reply;
      let error = reply && typeof reply.error === 'string' ? reply.error : 'malformed reply';
      // Listening and open files need the page's document: the reason it has none is the answer.
      if (!token && refusal && apply(endsWith, error, [unknownPage])) {
        error = apply(slice, error, [0, error.length - unknownPage.length]) + refusal;
      }
      throw error;
    }]);
  }

  function invoke(key, args) {
    return apply(then, invokeReply(key, args), [(reply) => reply.ok]);
  }

  // Registers a listener of event with the shell: resolves with {current, live}, its id there and
  // whether it was registered in the present document.
  function register(event) {
    listening++;
    const done = () => {
      listening--;
    };
    return apply(then, ensureChannel().opened, [() => {
      const since = generation;
      return apply(then, invoke('plugin:event|listen', {event: event}), [(current) => {
        done();
        return {current: current, live: generation === since};
      }, (e) => {
        done();
        throw e;
      }]);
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
      for (const message of waiting) handOut(message, current);
    }
    forgetEarly();
  }

  // Once no listen is under way, what came early for no listener is for none.
  function forgetEarly() {
    if (listening > 0) return;
    for (const current in early) delete early[current];
    earlyCount = 0;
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
        forgetEarly();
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
      // Stops it only once the shell has: a refused unlisten leaves it listening on both sides.
      return () => {
        const listener = handlers[id];
        if (!listener) return Promise.resolve(null);
        if (listener.current === null) {
          delete handlers[id];
          return Promise.resolve(null);
        }
        const current = listener.current;
        const doc = token;
        return apply(then, invokeReply('plugin:event|unlisten', {event: event, eventId: current}), [(reply) => {
          // Registered again in a new document meanwhile: that one goes too.
          if (listener.current !== null && listener.current !== current) {
            invoke('plugin:event|unlisten', {event: event, eventId: listener.current});
          }
          // The events the shell sent before it stopped the listener are still heard.
          if (doc === token && handlers[id] === listener && typeof reply.seq === 'number' && reply.seq > seen) {
            closing[closing.length] = {id: id, current: current, seq: reply.seq};
          } else {
            if (handlers[id] === listener) delete handlers[id];
            if (routes[current] === id) delete routes[current];
          }
          return null;
        }]);
      };
    }]);
  }

  // A page kept in the back/forward cache hears nothing while it is away: its channel ends, and
  // it carries on over a new one when it is shown. A page that unloads for good lets its document go.
  apply(addListener, window, ['pagehide', (e) => {
    if (e.persisted) {
      hidden = true;
    } else if (token) {
      const bye = fetchFn(channelEndpoint + '?document=' + token + '&gone=1', {method: 'POST', body: '', keepalive: true});
      apply(then, bye, [undefined, () => {}]);
    }
    if (!channel) return;
    const ended = channel;
    channel = null;
    apply(abort, ended.controller, []);
  }]);
  apply(addListener, window, ['pageshow', (e) => {
    if (!e.persisted) return;
    hidden = false;
    if (token) ensureChannel();
  }]);

  Object.defineProperty(window, '__CASEWARDEN__', {
    value: Object.freeze({invoke: invoke, listen: listen}),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
