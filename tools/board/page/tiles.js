"use strict";
// What the station's board and the line's board draw alike: an instrument's tile, a
// waiting port's tile and a bar chart (SVG). Every text goes in as text, never as markup.
const KlvTiles = (function () {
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

  // quiet: no number over a bar of 0 (many narrow bars).
  function bars(svg, items, cls, empty, quiet) {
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
      if (!(quiet && item.value === 0)) {
        add("text", { x: x + width / 2, y: 212 - h, "text-anchor": "middle" }, String(item.value));
      }
      add("text", { x: x + width / 2, y: 248, "text-anchor": "middle" }, item.label);
    });
  }

  return { el, tile, noteTile, bars };
})();
