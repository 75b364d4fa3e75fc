// Stand-in page, used only when the real page cannot be built: it keeps the
// event entry point that the native side calls.
const listeners = new Map();
window.__velnorEvent = (e) => {
  for (const handler of listeners.get(e.event) ?? []) handler(e);
};
window.__velnorListen = (event, handler) => {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(handler);
};
document.getElementById('root').dataset.ready = 'true';
