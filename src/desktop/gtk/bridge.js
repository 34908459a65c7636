// The program's side of the page contract, run before any script of the page:
//   window.go.main.App.<Method>(...args) -> Promise of the method's result; a refused or
//     failed call rejects with an Error whose message is the program's text;
//   window.runtime.EventsOn(name, callback) -> function that unsubscribes; EventsOnce,
//     EventsOnMultiple(name, callback, count) and EventsOff(name, ...names) as well.
// Calls travel as JSON text over a WebKit script message handler that answers with a promise;
// events arrive through __norvanEmit, which the program calls with the event's name and its
// payload as JSON text (empty for events without one).
(() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norvan;
  if (!handler) return;
  const methods = __NORVAN_METHODS__;

  const asError = (e) => (e instanceof Error ? e : new Error(typeof e === 'string' ? e : String(e && e.message || e)));
  const call = (method, args) => {
    let message;
    try {
      message = JSON.stringify({ method, args });
    } catch (e) {
      return Promise.reject(new Error(`${method}: arguments cannot be sent: ${asError(e).message}`));
    }
    return handler.postMessage(message).then(
      (text) => (typeof text === 'string' && text !== '' ? JSON.parse(text) : null),
      (e) => { throw asError(e); });
  };

  const App = {};
  for (const name of methods) App[name] = (...args) => call(name, args);
  Object.freeze(App);

  const listeners = new Map();  // event name -> Set of {callback, left}
  const subscribe = (name, callback, count) => {
    if (typeof callback !== 'function') return () => {};
    const entry = { callback, left: count };
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    return () => { const set = listeners.get(name); if (set) set.delete(entry); };
  };
  const runtime = Object.freeze({
    EventsOn: (name, callback) => subscribe(name, callback, -1),
    EventsOnce: (name, callback) => subscribe(name, callback, 1),
    EventsOnMultiple: (name, callback, count) => subscribe(name, callback, count > 0 ? count : -1),
    EventsOff: (...names) => { for (const n of names) listeners.delete(n); },
  });

  const emit = (name, payloadText) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    let payload;
    const hasPayload = payloadText !== '';
    if (hasPayload) {
      try { payload = JSON.parse(payloadText); } catch (e) { console.error('norvan: bad event payload', name); return; }
    }
    for (const entry of [...set]) {
      if (entry.left > 0 && --entry.left === 0) set.delete(entry);
      try {
        if (hasPayload) entry.callback(payload); else entry.callback();
      } catch (e) {
        console.error(`norvan: listener of ${name} failed`, e);
      }
    }
  };

  // The page's first contentful paint, as wall-clock milliseconds, for the program's start-up
  // figure (logged at debug level): a normal start is measured without a WebDriver session.
  const timing = window.webkit.messageHandlers.norvanPaint;
  if (timing && typeof PerformanceObserver === 'function') {
    try {
      new PerformanceObserver((list, observer) => {
        const paint = list.getEntriesByName('first-contentful-paint')[0];
        if (!paint) return;
        observer.disconnect();
        timing.postMessage(performance.timeOrigin + paint.startTime);
      }).observe({ type: 'paint', buffered: true });
    } catch (e) { /* no paint timing in this engine: nothing to report */ }
  }

  Object.defineProperty(window, '__norvanEmit', { value: emit });
  Object.defineProperty(window, 'go', { value: Object.freeze({ main: Object.freeze({ App }) }) });
  Object.defineProperty(window, 'runtime', { value: runtime });
})();
