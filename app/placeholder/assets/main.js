// Stand-in page until the web interface is built: shows the host's version, the answer to one
// command and the last event the host sent. Texts go in as text, never as markup.
const host = window.__OSTRAND_HOST__;

function show(id, text) {
  document.getElementById(id).textContent = text;
}

async function start() {
  if (!host) {
    show("version", "(no host)");
    return;
  }
  try {
    show("version", "v" + (await host.invoke("plugin:app|version")));
  } catch (e) {
    show("version", String(e));
  }
  for (const name of ["tunnel-connected", "all-logs", "units-event"]) {
    await host.listen(name, (payload) => show("event", name + ": " + JSON.stringify(payload)));
  }
  try {
    show("command", "get_upload_speed → " + JSON.stringify(await host.invoke("get_upload_speed")));
  } catch (e) {
    show("command", "get_upload_speed rejected: " + String(e));
  }
}

start();
