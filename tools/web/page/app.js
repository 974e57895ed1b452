// The RIC's live page. Everything comes from one Server-Sent Events stream
// (/events); the server decimates to one point per chart per 100 ms and this
// page keeps at most MAX_POINTS of them per chart. A null point is a gap.
'use strict';

const MAX_POINTS = 600;
const MAX_CHARTS = 12;  // the server sends history for as many of the busiest (kChartNodes)
// The node table shows one page of the nodes that match the search, the
// busiest first. The server pages, searches and ranks (the stream's nq= and
// page=), and charts the busiest rows shown, chosen again at most every
// CHART_REFRESH_MS (its kChartRefreshMs): a stream carries one page of rows
// and a dozen charts' points however many nodes the RIC serves.
const CHART_REFRESH_MS = 5000;
const $ = (id) => document.getElementById(id);

const state = {
  node: null,          // the node drilled into
  bearer: null,        // "rnti/rbid" watched in that node
  q: '',               // bearer search
  es: null,
  charts: new Map(),   // node id -> {plot, data}
  bearerChart: null,
  bearerData: null,
  view: null,          // the latest overview: totals and the rows shown
  lastPipeline: null,
  nodeQ: '',           // node search
  pageNo: 0,
  series: new Map(),   // node id -> [t[], dl[], ul[]], for the nodes charted
  charted: [],         // node ids charted now
};

function safeId(s) { return String(s).replace(/[^A-Za-z0-9_-]/g, '_'); }
function mbit(v) { return v == null ? '–' : (v / 1e6).toFixed(2); }
function bytes(v) {
  if (v == null) return '–';
  if (v < 1024) return v + ' B';
  if (v < 1048576) return (v / 1024).toFixed(1) + ' KiB';
  return (v / 1048576).toFixed(1) + ' MiB';
}
function count(v) { return v == null ? '–' : Number(v).toLocaleString('en-US'); }
function ago(ms) {
  if (ms == null) return 'never';
  if (ms < 1500) return 'now';
  if (ms < 60000) return (ms / 1000).toFixed(0) + ' s ago';
  return (ms / 60000).toFixed(0) + ' min ago';
}
function duration(ms) {
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h} h ${m} min` : m > 0 ? `${m} min ${s % 60} s` : `${s} s`;
}
function setText(id, text, cls) {
  const el = $(id);
  el.textContent = text;
  if (cls !== undefined) el.className = 'v ' + cls;
}
function cell(tr, text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  tr.appendChild(td);
  return td;
}

function chartOpts(title, width) {
  return {
    title, width, height: 170,
    scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(max * 1.15, 0.001)] } },
    axes: [
      { stroke: '#7d8a99', grid: { stroke: '#1f2933' }, ticks: { stroke: '#263241' } },
      { stroke: '#7d8a99', grid: { stroke: '#1f2933' }, ticks: { stroke: '#263241' }, size: 55,
        values: (u, vals) => vals.map((v) => (v / 1e6).toFixed(v >= 1e7 ? 0 : 1)), label: 'Mbit/s' },
    ],
    series: [
      { value: (u, v) => v == null ? '–' : new Date(v * 1000).toLocaleTimeString() },
      { label: 'DL', stroke: '#4fc3f7', width: 1.5, fill: 'rgba(79,195,247,0.08)', value: (u, v) => mbit(v) + ' Mbit/s' },
      { label: 'UL', stroke: '#ffb74d', width: 1.5, value: (u, v) => mbit(v) + ' Mbit/s' },
    ],
    legend: { live: false },
  };
}

function bufferOpts(width) {
  const kib = (u, v) => v == null ? '–' : (v / 1024).toFixed(1) + ' KiB';
  return {
    width, height: 120,
    scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(max * 1.15, 1)] } },
    axes: [
      { stroke: '#7d8a99', grid: { stroke: '#1f2933' }, ticks: { stroke: '#263241' } },
      { stroke: '#7d8a99', grid: { stroke: '#1f2933' }, ticks: { stroke: '#263241' }, size: 55,
        values: (u, vals) => vals.map((v) => (v / 1024).toFixed(0)), label: 'KiB' },
    ],
    series: [{}, { label: 'tx buffer', stroke: '#9575cd', width: 1.5, value: kib },
      { label: 'rx buffer', stroke: '#4db6ac', width: 1.5, value: kib }],
    legend: { live: false },
  };
}

function push(data, t, dl, ul) {
  data[0].push(t / 1000); data[1].push(dl); data[2].push(ul);
  if (data[0].length > MAX_POINTS) { for (const a of data) a.splice(0, a.length - MAX_POINTS); }
}

function nodeChart(id) {
  let c = state.charts.get(id);
  if (c) return c;
  const card = document.createElement('div');
  card.className = 'chart-card';
  card.id = 'chart-' + safeId(id);
  const h = document.createElement('h3');
  const name = document.createElement('span');
  name.textContent = id;
  const now = document.createElement('span');
  now.className = 'muted';
  now.id = 'chart-now-' + safeId(id);
  h.append(name, now);
  card.appendChild(h);
  card.addEventListener('click', () => select(id));
  $('charts').appendChild(card);
  const data = seriesOf(id);
  const plot = new uPlot(chartOpts('', Math.max(card.clientWidth - 20, 380)), data, card);
  const ro = new ResizeObserver(() => plot.setSize({ width: Math.max(card.clientWidth - 20, 300), height: 170 }));
  ro.observe(card);
  c = { plot, card, ro };
  state.charts.set(id, c);
  return c;
}

function seriesOf(id) {
  let d = state.series.get(id);
  if (!d) {
    d = [[], [], []];
    state.series.set(id, d);
  }
  return d;
}

// Charts for ids, in that order; the others go.
function chartOnly(ids) {
  const want = new Set(ids);
  for (const [id, c] of state.charts) {
    if (want.has(id)) continue;
    c.ro.disconnect();
    c.plot.destroy();
    c.card.remove();
    state.charts.delete(id);
  }
  for (const id of ids) $('charts').appendChild(nodeChart(id).card);
  state.charted = ids;
}

function onHistory(h) {
  for (const [id, s] of Object.entries(h.nodes)) {
    const d = [s.t.map((t) => t / 1000), s.dl.slice(), s.ul.slice()];
    for (const a of d) a.splice(0, Math.max(0, a.length - MAX_POINTS));
    state.series.set(id, d);
    const c = state.charts.get(id);
    if (c) c.plot.setData(d);
  }
}

function onPoints(p) {
  for (const [id, [dl, ul]] of Object.entries(p.nodes)) push(seriesOf(id), p.t, dl, ul);
  for (const id of state.charted) {
    const c = state.charts.get(id);
    if (c) c.plot.setData(seriesOf(id));
  }
}

function onOverview(o) {
  state.view = o;
  state.pageNo = o.page;
  const charted = new Set(o.charts.map((c) => c.id));
  for (const id of state.series.keys()) if (!charted.has(id)) state.series.delete(id);
  const p = o.pipeline;
  const prev = state.lastPipeline;
  state.lastPipeline = { t: o.t, samples: p.samples };
  $('ric-listen').textContent = `${p.listen} · ${p.transport}`;
  // Only a node that reports counts as up: one connected but silent is stale.
  setText('health-nodes', `${o.up} / ${o.total}`, o.up === o.total ? 'ok' : 'warn');
  $('health-nodes').title = o.stale > 0 ? `${o.stale} connected but silent (stale)` : '';
  if (prev && o.t > prev.t) setText('health-rate', count(Math.round((p.samples - prev.samples) * 1000 / (o.t - prev.t))));
  setText('health-stored', count(p.stored));
  setText('health-queue', count(p.queued), p.queued > 500000 ? 'warn' : '');
  setText('health-latency', `${p.latency_p50_ms.toFixed(0)} / ${p.latency_p99_ms.toFixed(0)} ms`);
  const causes = Object.entries(p.dropped_by_cause).filter(([, n]) => n > 0).map(([c, n]) => `${c} ${n}`).join(', ');
  setText('health-dropped', count(p.dropped), p.dropped > 0 ? 'bad' : 'ok');
  $('health-dropped').title = causes || 'nothing dropped';
  setText('health-refused', count(p.refused_connections), p.refused_connections > 0 ? 'warn' : '');
  setText('health-store', p.store_failed ? 'STOPPED' : p.store_state, p.store_failed ? 'bad' : p.store_state === 'recording' ? 'ok' : 'warn');
  $('health-store').title = p.store_state;
  setText('health-uptime', duration(p.uptime_ms));

  renderNodes();
}

function renderNodes() {
  const o = state.view;
  const shown = o.nodes, from = o.page * o.page_rows;
  const tbody = $('nodes');
  const rows = document.createDocumentFragment();
  for (const n of shown) {
    const tr = document.createElement('tr');
    tr.id = 'node-' + safeId(n.id);
    tr.dataset.node = n.id;
    tr.dataset.tstamp = String(n.last_tstamp);
    if (n.id === state.node) tr.className = 'selected';
    cell(tr, n.id);
    const st = cell(tr, '');
    const badge = document.createElement('span');
    badge.className = 'state ' + n.state;
    badge.textContent = n.state;
    st.appendChild(badge);
    cell(tr, count(n.bearers), 'n');
    cell(tr, mbit(n.dl_bits_per_s), 'n dlc').dataset.field = 'dl';
    cell(tr, mbit(n.ul_bits_per_s), 'n ulc').dataset.field = 'ul';
    cell(tr, bytes(n.txbuf_bytes), 'n');
    cell(tr, bytes(n.rxbuf_bytes), 'n');
    cell(tr, n.indications_per_s.toFixed(0), 'n');
    cell(tr, count(n.stored), 'n');
    cell(tr, count(n.dropped), n.dropped > 0 ? 'n stale' : 'n');
    cell(tr, ago(n.stale_ms), 'n' + (n.connected && n.stale_ms > 2000 ? ' stale' : ''));
    tr.addEventListener('click', () => select(n.id));
    rows.appendChild(tr);
  }
  tbody.replaceChildren(rows);
  $('nodes-count').textContent = `${o.up} up of ${o.total}` + (o.stale > 0 ? `, ${o.stale} stale` : '');
  $('nodes-page').textContent = o.match === 0 ? 'no node matches'
    : `${from + 1}–${from + shown.length} of ${o.match}${o.nq ? ' matching' : ''}, busiest first`;
  $('nodes-prev').disabled = o.page === 0;
  $('nodes-next').disabled = o.page >= o.pages - 1;
  const charted = o.charts.map((c) => c.id);
  const same = charted.length === state.charted.length && charted.every((id, i) => id === state.charted[i]);
  if (!same) chartOnly(charted);
  for (const c of o.charts) {
    const el = $('chart-now-' + safeId(c.id));
    if (el) el.textContent = c.state === 'up' ? `DL ${mbit(c.dl_bits_per_s)} · UL ${mbit(c.ul_bits_per_s)} Mbit/s` : c.state;
  }
  const hidden = o.match - charted.length;
  $('nodes-more').textContent = hidden > 0 ? `charts for ${charted.length} of the busiest shown (chosen again every ${CHART_REFRESH_MS / 1000} s); ${hidden} more in the table` : '';
}

// The RNTI as the RIC writes it everywhere: 0x4601.
const rntiText = (r) => '0x' + r.toString(16).padStart(4, '0');

function onBearers(b) {
  if (b.node !== state.node) return;
  $('bearers-count').textContent = `${b.bearers.length} shown of ${b.total}, busiest first`;
  const rows = document.createDocumentFragment();
  for (const x of b.bearers) {
    const key = `${x.rnti}/${x.rbid}`;
    const tr = document.createElement('tr');
    tr.id = 'bearer-' + x.rnti + '-' + x.rbid;
    tr.dataset.bearer = key;
    if (key === state.bearer) tr.className = 'selected';
    cell(tr, rntiText(x.rnti));
    cell(tr, String(x.rbid), 'n');
    cell(tr, mbit(x.dl_bits_per_s), 'n dlc');
    cell(tr, mbit(x.ul_bits_per_s), 'n ulc');
    cell(tr, bytes(x.txbuf_bytes), 'n');
    cell(tr, bytes(x.rxbuf_bytes), 'n');
    cell(tr, String(x.gaps), 'n');
    tr.addEventListener('click', () => watch(key));
    rows.appendChild(tr);
  }
  $('bearers').replaceChildren(rows);
}

function ensureBearerChart() {
  if (state.bearerChart) return;
  state.bearerData = [[], [], []];
  state.bufferData = [[], [], []];
  const el = $('bearer-chart');
  state.bearerChart = new uPlot(chartOpts('', Math.max(el.clientWidth, 380)), state.bearerData, el);
  const bel = $('bearer-buffers');
  state.bufferChart = new uPlot(bufferOpts(Math.max(el.clientWidth, 380)), state.bufferData, bel);
}

function counter(list, name) {
  const e = list.find(([k]) => k === name);
  return e ? e[1] : null;
}

function onBearer(b) {
  if (`${b.rnti}/${b.rbid}` !== state.bearer || b.node !== state.node) return;
  ensureBearerChart();
  // The stream's first reading of a bearer only sets its baseline: no point.
  if (!b.first) push(state.bearerData, b.t, b.dl, b.ul);
  state.bearerChart.setData(state.bearerData);
  if (b.counters) {
    push(state.bufferData, b.t, counter(b.counters, 'txbuf_occ_bytes'), counter(b.counters, 'rxbuf_occ_bytes'));
    state.bufferChart.setData(state.bufferData);
  }
  if (b.counters) {
    const rows = document.createDocumentFragment();
    const entries = b.counters;
    for (let i = 0; i < entries.length; i += 3) {
      const tr = document.createElement('tr');
      for (const [k, v] of entries.slice(i, i + 3)) {
        cell(tr, k, 'muted');
        cell(tr, count(v), 'n').id = 'counter-' + k;
      }
      rows.appendChild(tr);
    }
    $('bearer-counters').replaceChildren(rows);
  }
}

function connect() {
  if (state.es) state.es.close();
  const params = new URLSearchParams();
  if (state.node) params.set('node', state.node);
  if (state.node && state.bearer) params.set('bearer', state.bearer);
  if (state.node && state.q) params.set('q', state.q);
  const nq = state.nodeQ.trim().toLowerCase();
  if (nq) params.set('nq', nq);
  if (state.pageNo > 0) params.set('page', String(state.pageNo));
  const es = new EventSource('/events' + (params.toString() ? '?' + params : ''));
  state.es = es;
  const pill = $('stream-state');
  es.onopen = () => { pill.textContent = 'live'; pill.className = 'pill live'; };
  es.onerror = () => { pill.textContent = 'reconnecting…'; pill.className = 'pill down'; };
  es.addEventListener('overview', (e) => onOverview(JSON.parse(e.data)));
  es.addEventListener('history', (e) => onHistory(JSON.parse(e.data)));
  es.addEventListener('points', (e) => onPoints(JSON.parse(e.data)));
  es.addEventListener('bearers', (e) => onBearers(JSON.parse(e.data)));
  es.addEventListener('bearer', (e) => onBearer(JSON.parse(e.data)));
}

function select(id) {
  state.node = id;
  state.bearer = null;
  state.q = '';
  $('bearer-search').value = '';
  $('detail-node').textContent = id;
  $('detail').classList.remove('hidden');
  $('bearer-panel').classList.add('hidden');
  $('bearers').replaceChildren();
  $('bearers-count').textContent = '';
  $('control-result').textContent = '';
  resetBearerChart();
  for (const tr of $('nodes').children) tr.classList.toggle('selected', tr.dataset.node === id);
  connect();
  $('detail').scrollIntoView({ behavior: 'instant', block: 'start' });
}

function resetBearerChart() {
  if (state.bearerChart) { state.bearerChart.destroy(); state.bearerChart = null; }
  if (state.bufferChart) { state.bufferChart.destroy(); state.bufferChart = null; }
  $('bearer-chart').replaceChildren();
  $('bearer-buffers').replaceChildren();
  $('bearer-counters').replaceChildren();
}

// The last minute of a bearer from the database, in the live chart's
// 100 ms buckets: a bucket with a gap in it is a gap.
async function prefill(node, rnti, rb, key) {
  try {
    const r = await fetch(`/api/nodes/${encodeURIComponent(node)}/bearers/${rntiText(rnti)}/${rb}/series?from=${Date.now() - MAX_POINTS * 100}`);
    if (!r.ok) return;
    const s = await r.json();
    if (state.bearer !== key || state.node !== node || !state.bearerData) return;
    const buckets = new Map();
    s.tstamp.forEach((t, i) => {
      const k = Math.floor(t / 100) * 100;
      const b = buckets.get(k) || { dl: 0, ul: 0, n: 0, gap: false };
      // A row sharing the time stamp before it has no interval of its own.
      if (s.dl_bits_per_s[i] == null) b.gap = b.gap || i === 0 || s.tstamp[i - 1] !== t; else { b.dl += s.dl_bits_per_s[i]; b.ul += s.ul_bits_per_s[i]; b.n++; }
      buckets.set(k, b);
    });
    const first = state.bearerData[0].length ? state.bearerData[0][0] * 1000 : Infinity;
    const old = [[], [], []];
    for (const [t, b] of [...buckets].sort((x, y) => x[0] - y[0])) {
      if (t >= first) break;
      push(old, t, b.gap || !b.n ? null : b.dl / b.n, b.gap || !b.n ? null : b.ul / b.n);
    }
    for (let i = 0; i < 3; ++i) state.bearerData[i] = old[i].concat(state.bearerData[i]).slice(-MAX_POINTS);
    state.bearerChart.setData(state.bearerData);
    // Buffer occupancy is a level, not a counter: the bucket's last reading.
    const firstBuf = state.bufferData[0].length ? state.bufferData[0][0] * 1000 : Infinity;
    const last = new Map();
    s.tstamp.forEach((t, i) => last.set(Math.floor(t / 100) * 100, i));
    const oldBuf = [[], [], []];
    for (const [t, i] of [...last].sort((x, y) => x[0] - y[0])) {
      if (t >= firstBuf) break;
      push(oldBuf, t, s.counters.txbuf_occ_bytes[i], s.counters.rxbuf_occ_bytes[i]);
    }
    for (let i = 0; i < 3; ++i) state.bufferData[i] = oldBuf[i].concat(state.bufferData[i]).slice(-MAX_POINTS);
    state.bufferChart.setData(state.bufferData);
  } catch { /* the live points go on without the past */ }
}

function watch(key) {
  state.bearer = key;
  const [rnti, rb] = key.split('/').map(Number);
  $('bearer-name').textContent = `${rntiText(rnti)} rb ${rb}`;
  $('bearer-panel').classList.remove('hidden');
  resetBearerChart();
  ensureBearerChart();
  for (const tr of $('bearers').children) tr.classList.toggle('selected', tr.dataset.bearer === key);
  connect();
  prefill(state.node, rnti, rb, key);
}

// A new view is a new stream: its opening is that view's rows and charts.
let nodeSearchTimer = null;
$('node-search').addEventListener('input', (e) => {
  state.nodeQ = e.target.value;
  state.pageNo = 0;
  clearTimeout(nodeSearchTimer);
  nodeSearchTimer = setTimeout(connect, 250);
});
$('nodes-prev').addEventListener('click', () => { state.pageNo = Math.max(0, state.pageNo - 1); connect(); });
$('nodes-next').addEventListener('click', () => { state.pageNo += 1; connect(); });

let searchTimer = null;
$('bearer-search').addEventListener('input', (e) => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => { state.q = e.target.value.trim().toLowerCase(); connect(); }, 250);
});
$('detail-close').addEventListener('click', () => {
  state.node = null; state.bearer = null;
  $('detail').classList.add('hidden');
  resetBearerChart();
  connect();
});
$('control-token').value = sessionStorage.getItem('pkt-ric-token') || '';
$('control-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const out = $('control-result');
  const token = $('control-token').value;
  sessionStorage.setItem('pkt-ric-token', token);
  out.textContent = 'sending…';
  try {
    const r = await fetch(`/api/nodes/${encodeURIComponent(state.node)}/control`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
      body: JSON.stringify({ action: Number($('control-action').value), text: $('control-text').value }),
    });
    const j = await r.json();
    out.textContent = r.ok ? `${j.result}${j.detail ? ': ' + j.detail : ''}` : `${r.status}: ${j.error || j.result}`;
    out.dataset.status = String(r.status);
  } catch (err) {
    out.textContent = 'failed: ' + err;
    out.dataset.status = 'error';
  }
});
$('chart-window').textContent = String(MAX_POINTS / 10);
connect();
