// Corvane live page: a snapshot, then updates, from the server's Server-Sent Events.
"use strict";

const state = { names: [], values: {}, peaks: {}, updated: {}, unavailable: new Set(),
                chart: [], windowS: 300, t0: 0, offset: 0, events: [] };
const COLORS = ["#1f6feb", "#c2410c", "#1a7f37", "#8250df", "#bf8700", "#0a7ea4"];
let chart = null;
window.corvane = state;

function fmt(v) {
  if (v === null || v === undefined) return "";
  if (typeof v === "string") return v;                  // nan, inf, -inf
  if (Number.isInteger(v) && Math.abs(v) < 1e12) return String(v);
  return Number(v.toPrecision(7)).toString();
}

function row(name) {
  const body = document.querySelector("#values tbody");
  let tr = body.querySelector(`tr[data-name="${CSS.escape(name)}"]`);
  if (!tr) {
    tr = document.createElement("tr");
    tr.dataset.name = name;
    for (const cls of ["name", "num value", "num peak", "num age"]) {
      const td = document.createElement("td");
      td.className = cls;
      tr.appendChild(td);
    }
    tr.children[0].textContent = name;
    body.appendChild(tr);
  }
  return tr;
}

function drawRow(name) {
  const tr = row(name);
  const off = state.unavailable.has(name);
  tr.classList.toggle("unavailable", off);
  tr.children[1].textContent = off ? "not available" : fmt(state.values[name]);
  tr.children[2].textContent = fmt(state.peaks[name]);
}

function drawAges() {
  const now = Date.now() / 1000 - state.offset;
  for (const name of state.names) {
    const t = state.updated[name];
    row(name).children[3].textContent = t === undefined ? "" : `${Math.max(0, now - t).toFixed(1)}s`;
  }
}

function setStatus(text) {
  const el = document.getElementById("status");
  el.textContent = text;
  el.classList.toggle("ok", /^connected|online/.test(text));
  el.classList.toggle("bad", /lost|offline|gone|refused|waiting/.test(text));
}

function setIdent(id) {
  if (!id) return;
  for (const key of ["icao", "ui_name", "livery", "epoch"]) {
    document.getElementById(key).textContent = id[key] === undefined ? "-" : String(id[key]);
  }
}

function addEvent(e) {
  const li = document.createElement("li");
  const when = new Date((e.wall || (state.t0 + e.t)) * 1000).toLocaleTimeString();
  const which = e.acf === 0 ? "the user's aircraft" : (Number.isInteger(e.acf) ? `aircraft ${e.acf}` : "");
  li.textContent = `${when}  ${e.kind}` + (which ? ` (${which})` : "") + (e.s ? `  ${e.s}` : "") +
                   (e.epoch !== null && e.epoch !== undefined ? `  (epoch ${e.epoch})` : "");
  li.dataset.kind = e.kind;
  if (Number.isInteger(e.acf)) li.dataset.acf = String(e.acf);
  const list = document.getElementById("events");
  list.insertBefore(li, list.firstChild);
  while (list.children.length > 50) list.removeChild(list.lastChild);
}

function makeChart(history) {
  if (typeof Chart === "undefined") {
    document.getElementById("nochart").hidden = false;
    return;
  }
  const datasets = state.chart.map((name, i) => ({
    label: name, data: (history[name] || []).map(([x, y]) => ({ x, y })),
    borderColor: COLORS[i % COLORS.length], backgroundColor: COLORS[i % COLORS.length],
    borderWidth: 1.5, pointRadius: 0, yAxisID: i === 0 ? "y" : "y" + i,
  }));
  const scales = {
    x: { type: "linear", title: { display: true, text: "time" },
         ticks: { callback: (x) => new Date((state.t0 + x) * 1000).toLocaleTimeString() } },
  };
  state.chart.forEach((name, i) => {
    scales[i === 0 ? "y" : "y" + i] = { position: i % 2 ? "right" : "left",
      grid: { drawOnChartArea: i === 0 }, ticks: { color: COLORS[i % COLORS.length] } };
  });
  if (chart) chart.destroy();
  chart = new Chart(document.getElementById("chart"), {
    type: "line", data: { datasets },
    options: { animation: false, parsing: false, normalized: true, maintainAspectRatio: false,
               interaction: { mode: "nearest", intersect: false },
               plugins: { legend: { labels: { boxWidth: 12 } } }, scales },
  });
  window.corvaneChart = chart;
}

function trimChart(now) {
  if (!chart) return;
  let first = now;
  for (const ds of chart.data.datasets) {
    while (ds.data.length && ds.data[0].x < now - state.windowS) ds.data.shift();
    if (ds.data.length) first = Math.min(first, ds.data[0].x);
  }
  // The window fills as the minutes pass: the first points are not squeezed to the edge.
  chart.options.scales.x.min = Math.max(now - state.windowS, first);
  chart.options.scales.x.max = now;
  chart.update("none");
}

function snapshot(s) {
  state.names = s.names; state.values = s.values; state.peaks = s.peaks;
  state.unavailable = new Set(s.unavailable); state.chart = s.chart;
  state.windowS = s.window_s; state.t0 = s.t0; state.offset = Date.now() / 1000 - s.t;
  state.updated = {};
  document.querySelector("#values tbody").textContent = "";
  for (const name of state.names) drawRow(name);
  document.getElementById("events").textContent = "";
  for (const e of s.events) addEvent(e);
  setIdent(s.ident);
  setStatus(s.status);
  document.getElementById("source").textContent = "from " + s.source;
  document.getElementById("window").textContent = `last ${Math.round(s.window_s / 60)} min`;
  makeChart(s.history);
  trimChart(s.t);
}

function update(u) {
  for (const name of u.rows || []) if (!state.names.includes(name)) state.names.push(name);
  for (const [name, v] of Object.entries(u.values || {})) {
    state.values[name] = v;
    state.updated[name] = u.t;
    if (v === null) state.unavailable.add(name); else state.unavailable.delete(name);
    drawRow(name);
  }
  for (const [name, v] of Object.entries(u.peaks || {})) {
    state.peaks[name] = v;
    drawRow(name);
  }
  if (chart) {
    for (const [name, points] of Object.entries(u.points || {})) {
      const ds = chart.data.datasets[state.chart.indexOf(name)];
      if (ds) for (const [x, y] of points) ds.data.push({ x, y });
    }
    trimChart(u.t);
  }
  for (const e of u.events || []) addEvent(e);
  if (u.ident) setIdent(u.ident);
  if (u.status) setStatus(u.status);
}

const source = new EventSource("/events");
source.addEventListener("snapshot", (m) => snapshot(JSON.parse(m.data)));
source.addEventListener("update", (m) => update(JSON.parse(m.data)));
source.onerror = () => setStatus("page lost the server; retrying");
setInterval(drawAges, 500);
