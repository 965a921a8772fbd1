"use strict";
// The station board: one event per change of the station (the whole state each time),
// drawn into tiles, counters and two charts; the history is asked for on load, after each
// finished attempt and on each search. Every text from the station goes in as text, never
// as markup.
(function () {
  const $ = (id) => document.getElementById(id);

  const { el, tile, noteTile, bars } = KlvTiles;

  // Updates per hour of this session, from when each attempt ended (the hours in between
  // count as none); failures per result code.
  function charts(state) {
    const hours = new Map();
    const start = new Date(state.started);
    const first = new Date(start.getFullYear(), start.getMonth(), start.getDate(), start.getHours());
    const last = new Date(state.now);
    for (let h = new Date(first); h <= last && hours.size < 24; h = new Date(h.getTime() + 3600000)) {
      hours.set(h.getHours(), 0);
    }
    for (const row of state.rows) {
      if (row.result === "updated" && row.ended) {
        const h = new Date(row.ended).getHours();
        hours.set(h, (hours.get(h) || 0) + 1);
      }
    }
    bars($("chart-hours"), [...hours].map(([h, v]) => ({ label: String(h).padStart(2, "0") + ":00", value: v })),
         "upd", "no update yet");
    const codes = Object.entries(state.counters.failuresByCode).map(([c, v]) => ({ label: "code " + c, value: v }));
    bars($("chart-codes"), codes, "fail", "no failure");
  }

  let lastEnded = -1;

  function draw(state) {
    document.title = state.station + " — KLV station board";
    $("station").textContent = state.station;
    const c = state.counters;
    $("count-updated").textContent = c.updated;
    $("count-failed").textContent = c.failed;
    $("count-running").textContent = c.running;
    $("count-waiting").textContent = c.recordsWaiting === null ? "–" : c.recordsWaiting;
    const p = state.package;
    $("pkg-name").textContent = p.name;
    $("pkg-version").textContent = p.version || "—";
    $("pkg-digest").textContent = p.digest === "verified" ? "✔ verified" : p.digest === "mismatch" ? "✖ MISMATCH" : "– none in the package";
    $("pkg-signer").textContent = p.signer ? p.signer.slice(0, 16) + "…" : "unsigned";
    const tiles = $("tiles");
    const made = state.rows.map((r) => tile(r, state.confirm)).concat(state.ports.map(noteTile));
    tiles.replaceChildren(...made);
    charts(state);
    const ended = state.rows.filter((r) => r.result !== "running").length;
    if (ended !== lastEnded) {
      lastEnded = ended;
      history();
    }
    if (state.ended) showEnded();
  }

  function showEnded() {
    $("ended").hidden = false;
    $("live").textContent = "station ended";
    $("live").className = "live";
  }

  function history() {
    const serial = $("serial").value.trim();
    const url = "/api/history?limit=15" + (serial ? "&serial=" + encodeURIComponent(serial) : "");
    fetch(url, { cache: "no-store" }).then((r) => r.json()).then((h) => {
      const body = $("history").tBodies[0];
      body.replaceChildren(...h.entries.map((e) => {
        const tr = el("tr");
        const res = el("td", e.resultCode === 0 ? "ok" : "bad", e.resultCode === 0 ? "✔ UPDATED" : "✖ FAILED " + e.resultCode);
        tr.append(el("td", "", (e.ended || e.started).replace("T", " ").slice(0, 19)), el("td", "serial", e.serial || "—"),
                  el("td", "", e.model || "—"), el("td", "port", e.port), res, el("td", "", e.packageName));
        return tr;
      }));
      $("history-note").textContent = !h.available ? (h.error || "this station keeps no history")
        : h.entries.length === 0 ? (serial ? "no record of serial number " + serial : "no record yet") : "";
    }).catch(() => { $("history-note").textContent = "the history could not be read"; });
  }

  $("search-form").addEventListener("submit", (e) => { e.preventDefault(); history(); });

  const events = new EventSource("/api/events");
  events.addEventListener("open", () => { $("live").textContent = "● live"; $("live").className = "live on"; });
  events.addEventListener("station", (e) => draw(JSON.parse(e.data)));
  events.addEventListener("ended", () => { events.close(); showEnded(); });
  events.addEventListener("error", () => {
    if (!$("ended").hidden) return;
    $("live").textContent = "connection lost — trying again";
    $("live").className = "live lost";
  });
  history();
})();
