// The page's one door to the host: window.__OSTRAND_HOST__ with invoke, listen and os.
// Runs at document creation in the main frame, after qwebchannel.js; %OS_INFO% is filled in by
// the shell.
(function () {
  "use strict";
  const pending = new Map();
  const handlers = new Map(); // event -> Map(listener id -> handler)
  // Call ids carry a token of this document, so an answer to a call of the page before a reload
  // (a command still running while the page reloaded) never settles a call of this one.
  const documentToken = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) =>
    n.toString(16).padStart(8, "0")
  ).join("");
  let nextCall = 1;
  let resolveHost;
  const hostReady = new Promise((resolve) => {
    resolveHost = resolve;
  });

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) {
      call.reject(value);
      return;
    }
    let result;
    try {
      result = JSON.parse(value);
    } catch (e) {
      call.reject("invalid result from the host: " + String(e));
      return;
    }
    call.resolve(result);
  }

  new QWebChannel(qt.webChannelTransport, (channel) => {
    const host = channel.objects.host;
    host.reply.connect(settle);
    host.hostEvent.connect((name, payload) => {
      const listeners = handlers.get(name);
      if (!listeners) return;
      let value;
      try {
        value = JSON.parse(payload);
      } catch (e) {
        return;
      }
      for (const handler of Array.from(listeners.values())) {
        try {
          handler(value);
        } catch (e) {
          console.error(e);
        }
      }
    });
    resolveHost(host);
  });

  function invoke(name, args) {
    const text = JSON.stringify(args === undefined || args === null ? {} : args);
    return hostReady.then(
      (host) =>
        new Promise((resolve, reject) => {
          const id = documentToken + ":" + nextCall++;
          pending.set(id, { resolve, reject });
          // An answer ready at once comes back as invoke's value, [ok, text]; an empty array
          // means it comes later as a reply.
          host.invoke(id, String(name), text, (answer) => {
            if (Array.isArray(answer) && answer.length === 2) {
              settle(id, answer[0] === true, String(answer[1]));
            }
          });
        })
    );
  }

  async function listen(event, handler) {
    const id = await invoke("plugin:event|listen", { event });
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(id, handler);
    return () => {
      const listeners = handlers.get(event);
      if (listeners) {
        listeners.delete(id);
        if (listeners.size === 0) handlers.delete(event);
      }
      return invoke("plugin:event|unlisten", { event, id }).then(() => undefined);
    };
  }

  Object.defineProperty(window, "__OSTRAND_HOST__", {
    value: Object.freeze({ invoke, listen, os: Object.freeze(%OS_INFO%) }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
