"use strict";
// The line board: one event per change of the line (the whole state each time): a section
// per station with its tiles (drawn as the station's own board draws them), its state
// (live, GONE since when, ENDED) and its counts of the day; the line's counts and charts;
// a search of the line's records by serial number. Every text goes in as text, never as
// markup.
(function () {
  const $ = (id) => document.getElementById(id);
  const { el, tile, noteTile, bars } = KlvTiles;

  function clock(iso) {
    if (!iso) return "—";
    const d = new Date(iso);
    return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
  }

  function ago(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 120) return s + " s ago";
    if (s < 7200) return Math.round(s / 60) + " min ago";
    return Math.round(s / 3600) + " h ago";
  }

  function section(s) {
    const state = s.state || {};
    const kind = s.ended ? "st-ended" : s.gone ? "st-gone" : "st-live";
    const box = el("section", "station " + kind);
    box.dataset.station = s.station;
    const head = el("div", "shead");
    const word = s.ended ? "■ ENDED " + clock(s.lastSeen)
      : s.gone ? "✖ GONE — last seen " + clock(s.lastSeen) + " (" + ago(s.secondsSinceSeen) + ")"
      : "● LIVE";
    const today = el("span", "today");
    today.append("today ", el("span", "ok", "✔ " + s.today.updated + " updated"), "  ",
                 el("span", "bad", "✖ " + s.today.failed + " failed"));
    head.append(el("span", "name", s.station), el("span", "state", word), today);
    if (state.counters) {
      head.append(el("span", "pkg", "⟳ " + state.counters.running + " running"));
    }
    if (state.package) {
      head.append(el("span", "pkg", (state.package.name || "") + " " + (state.package.version || "")));
    }
    box.append(head);
    const tiles = el("div", "tiles");
    const rows = (state.rows || []).map((r) => tile(r, state.confirm));
    const ports = (state.ports || []).map(noteTile);
    tiles.replaceChildren(...rows.concat(ports));
    box.append(tiles);
    return box;
  }

  function charts(line) {
    const now = new Date();
    const last = line.day && new Date(line.day).toDateString() !== now.toDateString() ? 23 : now.getHours();
    const hours = [];
    for (let h = 0; h <= last; h++) {
      hours.push({ label: h % 3 === 0 ? String(h).padStart(2, "0") : "", value: line.today.perHour[h] || 0 });
    }
    bars($("chart-hours"), hours, "upd", "no update yet", true);
    const codes = Object.entries(line.today.failuresByCode).map(([c, v]) => ({ label: "code " + c, value: v }));
    bars($("chart-codes"), codes, "fail", "no failure");
  }

  let lastCount = -1;

  function draw(line) {
    $("down").hidden = line.available;
    if (line.available && $("ended").hidden) {
      $("live").textContent = "● live";
      $("live").className = "live on";
    } else if (!line.available) {
      $("live").textContent = line.error;
      $("live").className = "live lost";
    }
    $("count-updated").textContent = line.today.updated;
    $("count-failed").textContent = line.today.failed;
    $("count-live").textContent = line.stations.filter((s) => !s.gone && !s.ended).length;
    $("count-gone").textContent = line.stations.filter((s) => s.gone).length;
    $("stations").replaceChildren(...line.stations.map(section));
    $("no-station").hidden = line.stations.length > 0;
    charts(line);
    const count = line.today.updated + line.today.failed;
    if (count !== lastCount) {
      lastCount = count;
      history();
    }
  }

  function history() {
    const serial = $("serial").value.trim();
    const url = "/api/history?limit=15" + (serial ? "&serial=" + encodeURIComponent(serial) : "");
    fetch(url, { cache: "no-store" }).then((r) => r.json()).then((h) => {
      const body = $("history").tBodies[0];
      body.replaceChildren(...h.entries.map((e) => {
        const tr = el("tr");
        const res = el("td", e.resultCode === 0 ? "ok" : "bad", e.resultCode === 0 ? "✔ UPDATED" : "✖ FAILED " + e.resultCode);
        tr.append(el("td", "", (e.ended || e.started).replace("T", " ").slice(0, 19)), el("td", "st", e.station),
                  el("td", "serial", e.serial || "—"), el("td", "", e.model || "—"), res, el("td", "", e.packageName));
        return tr;
      }));
      $("history-note").textContent = h.available === false ? (h.error || "the records cannot be read now")
        : h.entries.length === 0 ? (serial ? "no record of serial number " + serial : "no record yet") : "";
    }).catch(() => { $("history-note").textContent = "the records could not be read"; });
  }

  $("search-form").addEventListener("submit", (e) => { e.preventDefault(); history(); });

  const events = new EventSource("/api/events");
  events.addEventListener("line", (e) => draw(JSON.parse(e.data)));
  events.addEventListener("ended", () => {
    events.close();
    $("ended").hidden = false;
    $("live").textContent = "board ended";
    $("live").className = "live";
  });
  events.addEventListener("error", () => {
    if (!$("ended").hidden) return;
    $("live").textContent = "connection lost — trying again";
    $("live").className = "live lost";
  });
  history();
})();
