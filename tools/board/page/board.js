"use strict";
// The station board: one event per change of the station (the whole state each time),
// drawn into tiles, counters and two charts; the history is asked for on load, after each
// finished attempt and on each search. Every text from the station goes in as text, never
// as markup.
(function () {
  const $ = (id) => document.getElementById(id);
  const SVG = "http://www.w3.org/2000/svg";

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function rate(bytesPerSecond) {
    if (!bytesPerSecond) return "";
    if (bytesPerSecond >= 1048576) return (bytesPerSecond / 1048576).toFixed(1) + " MB/s";
    return (bytesPerSecond / 1024).toFixed(1) + " kB/s";
  }

  function duration(seconds) {
    if (seconds === null || seconds === undefined) return "";
    const s = Math.max(0, Math.round(seconds));
    const m = Math.floor(s / 60);
    return m > 0 ? m + " min " + (s % 60) + " s left" : s + " s left";
  }

  // The result as a word with an icon, and the code where there is one: readable without colour.
  function resultLine(row) {
    if (row.result === "updated") return "✔ UPDATED";
    if (row.result === "failed") return "✖ FAILED " + row.resultCode;
    return "⟳ " + row.phase.toUpperCase();
  }

  function tile(row, confirm) {
    const t = el("div", "tile " + row.result);
    t.dataset.port = row.port;
    if (row.serial) t.dataset.serial = row.serial;
    const head = el("div", "head");
    head.append(el("span", "slot", row.slot || row.port.split("/").pop()), el("span", "port", row.port));
    t.append(head);
    const ids = el("div", "ids");
    ids.append("serial ", el("b", "serial", row.serial || "—"), "  model ", el("b", "model", row.model || "—"));
    t.append(ids);
    t.append(el("div", "phase", "phase: " + row.phase));
    const bar = el("div", "bar");
    const fill = el("span");
    const pct = row.percent === null ? 0 : row.percent;
    fill.style.width = Math.min(100, pct).toFixed(1) + "%";
    bar.append(fill, el("em", "percent", row.percent === null ? "" : Math.floor(pct) + " %"));
    t.append(bar);
    const speed = el("div", "speed");
    if (row.result === "running" && row.bytesPerSecond > 0) {
      speed.append(el("span", "rate", rate(row.bytesPerSecond)), "  ", el("span", "left", duration(row.secondsLeft)));
    }
    t.append(speed);
    t.append(el("div", "result", resultLine(row)));
    if (row.result !== "running" && row.resultText && row.resultText !== "updated") {
      const restart = row.resultText.indexOf("after its restart") >= 0;
      if (confirm && restart) {
        t.append(el("div", "confirm", "↻ " + row.resultText));
      } else {
        t.append(el("div", "text", row.resultText));
      }
    }
    return t;
  }

  function noteTile(p) {
    const t = el("div", "tile note");
    t.dataset.port = p.port;
    const head = el("div", "head");
    head.append(el("span", "slot", p.slot || p.port.split("/").pop()), el("span", "port", p.port));
    t.append(head, el("div", "result", "… " + p.state.toUpperCase()), el("div", "text", p.note));
    return t;
  }

  function bars(svg, items, cls, empty) {
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    const add = (tag, attrs, text) => {
      const e = document.createElementNS(SVG, tag);
      for (const k in attrs) e.setAttribute(k, attrs[k]);
      if (text !== undefined) e.textContent = text;
      svg.appendChild(e);
      return e;
    };
    add("line", { x1: 40, y1: 220, x2: 590, y2: 220, class: "axis" });
    if (items.length === 0) {
      add("text", { x: 300, y: 130, "text-anchor": "middle" }, empty);
      return;
    }
    const max = Math.max(1, ...items.map((i) => i.value));
    const slot = 550 / items.length;
    const width = Math.min(80, slot * 0.7);
    items.forEach((item, n) => {
      const h = Math.max(2, (item.value / max) * 170);
      const x = 40 + n * slot + (slot - width) / 2;
      add("rect", { x: x, y: 220 - h, width: width, height: h, class: cls, "data-label": item.label, "data-value": item.value });
      add("text", { x: x + width / 2, y: 212 - h, "text-anchor": "middle" }, String(item.value));
      add("text", { x: x + width / 2, y: 248, "text-anchor": "middle" }, item.label);
    });
  }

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
