// The live page over a RIC of 1,000 nodes (one agent process, --nodes):
// one page of the table, busiest first, a search across every node, at most
// a dozen charts; the time the page takes to settle and the longest gap
// between its frames are printed, not judged (the machine is shared).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { run, scratch, freePort, launchBrowser, waitFor, env, stopAll } from './support.mjs';

const NODES = 1000;
let dir, ric, agent, base, browser, page;

before(async () => {
  dir = scratch('pkt_ric_scale.');
  const agentPort = await freePort();
  const httpPort = await freePort();
  base = `http://127.0.0.1:${httpPort}`;
  ric = run(dir, 'ric', [env('PKT_SM_RIC'), '--listen', `127.0.0.1:${agentPort}`, '--transport', 'tcp', '--db',
    path.join(dir, 'pkt_stats.db'), '--http', `127.0.0.1:${httpPort}`, '--quiet', '--max-agents', String(NODES + 16)]);
  await waitFor('the RIC to listen', () => ric.err().includes('listening on') || !ric.running(), 10000);
  assert.ok(ric.running(), ric.err());
  agent = run(dir, 'agent', [env('PKT_SM_AGENT'), '--ric', `127.0.0.1:${agentPort}`, '--transport', 'tcp', '--nodes',
    String(NODES), '--gnb-id', '1', '--ues', '1', '--bearers', '2', '--retry-max-ms', '500']);
  await waitFor('every node reporting', async () => {
    try {
      const j = await (await fetch(base + '/api/nodes')).json();
      return j.nodes.filter((n) => n.indications > 0).length === NODES;
    } catch { return false; }
  }, 60000);
  browser = await launchBrowser();
  page = await browser.ctx.newPage();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await ric?.stop(30000);
  await stopAll();
  if (dir && !process.env.PKT_SM_KEEP_SCRATCH) fs.rmSync(dir, { recursive: true, force: true });
});

test('a thousand nodes: one page of rows, busiest first, a search over all, a dozen charts', async () => {
  const t0 = Date.now();
  await page.goto(base + '/');
  await waitFor('the table to fill', async () => /1000 up of 1000/.test(await page.textContent('#nodes-count')), 30000);
  await page.waitForSelector('#charts .chart-card canvas');
  const settled = Date.now() - t0;
  // The longest gap between two frames over three seconds of updates.
  const gap = await page.evaluate(() => new Promise((resolve) => {
    let last = performance.now(), worst = 0;
    const end = last + 3000;
    const step = (t) => {
      worst = Math.max(worst, t - last);
      last = t;
      if (t < end) requestAnimationFrame(step); else resolve(worst);
    };
    requestAnimationFrame(step);
  }));
  console.log(`# ${NODES} nodes: settled in ${settled} ms; longest frame gap ${gap.toFixed(0)} ms`);

  const rows = await page.$$eval('#nodes tr', (trs) => trs.map((tr) => ({
    id: tr.dataset.node,
    rate: Number(tr.querySelector('[data-field=dl]').textContent) + Number(tr.querySelector('[data-field=ul]').textContent),
  })));
  assert.equal(rows.length, 50, 'one page of rows');
  for (let i = 1; i < rows.length; ++i) assert.ok(rows[i - 1].rate >= rows[i].rate - 0.011, `busiest first at row ${i}`);
  assert.match(await page.textContent('#nodes-page'), /^1–50 of 1000, busiest first$/);
  const charts = await page.$$eval('#charts .chart-card', (cards) => cards.length);
  assert.ok(charts > 0 && charts <= 12, `${charts} charts`);
  const artifacts = env('PKT_SM_WEB_ARTIFACTS');
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'ric-page-1000-nodes.png'), fullPage: true });

  // Any node is found by its id, wherever it ranks.
  await page.fill('#node-search', 'gnb-001-01-777');
  await waitFor('the search', async () => (await page.$$('#nodes tr')).length === 1, 5000);
  assert.equal(await page.$eval('#nodes tr', (tr) => tr.dataset.node), 'gnb-001-01-777');
  assert.match(await page.textContent('#nodes-page'), /^1–1 of 1 matching/);
  await page.fill('#node-search', '');
  await page.click('#nodes-next');
  await waitFor('the second page', async () => /^51–100 of 1000/.test(await page.textContent('#nodes-page')), 5000);
  assert.equal((await page.$$('#nodes tr')).length, 50);
});

// What one stream costs at a thousand nodes: its view (one page of rows,
// a dozen charts), not the RIC's whole table; the bounds hold with 12
// nodes or 16,000.
test('a stream at a thousand nodes carries one page of rows and a dozen charts', async () => {
  const ac = new AbortController();
  const res = await fetch(base + '/events', { signal: ac.signal });
  assert.equal(res.status, 200);
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let text = '';
  const deadline = Date.now() + 20000;
  // Thirty ticks past the opening: six tables among them.
  while (Date.now() < deadline && (text.match(/^event: points$/gm) || []).length < 31) {
    const { value, done } = await reader.read();
    if (done) break;
    text += dec.decode(value, { stream: true });
  }
  ac.abort();
  const events = text.split('\n\n').filter((e) => e.startsWith('event: ')).map((e) => ({
    name: e.slice(7, e.indexOf('\n')),
    bytes: Buffer.byteLength(e) + 2,
    data: e.slice(e.indexOf('\ndata: ') + 7),
  }));
  const first = events.findIndex((e) => e.name === 'points');
  assert.ok(first > 0, 'an opening, then ticks');
  const opening = events.slice(0, first), live = events.slice(first, events.findLastIndex((e) => e.name === 'points'));
  const sum = (l) => l.reduce((n, e) => n + e.bytes, 0);
  const ticks = live.filter((e) => e.name === 'points').length;
  const tables = live.filter((e) => e.name === 'overview');
  console.log(`# ${NODES} nodes, one stream: ${sum(opening)} B at connect (history ${sum(opening.filter((e) => e.name === 'history'))} B), ` +
    `${Math.round(sum(live) / ticks)} B per tick over ${ticks} ticks, tables of ${Math.max(...tables.map((e) => e.bytes))} B at most`);
  assert.ok(ticks >= 30 && tables.length >= 5, `${ticks} ticks, ${tables.length} tables`);
  // A table of 50 rows is some 25 KB; the whole RIC's at this size, 360 KB.
  for (const e of [...opening, ...live].filter((x) => x.name === 'overview')) {
    assert.ok(e.bytes < 48 << 10, `a table of ${e.bytes} B`);
    const o = JSON.parse(e.data);
    assert.equal(o.total, NODES);
    assert.equal(o.nodes.length, 50);
    assert.ok(o.charts.length <= 12);
  }
  for (const e of live.filter((x) => x.name === 'points')) assert.ok(Object.keys(JSON.parse(e.data).nodes).length <= 12);
  assert.ok(sum(live) / ticks < 12 << 10, `${sum(live) / ticks} B per tick`);
  // The opening adds the charts' past: a dozen of at most 600 points each.
  const history = opening.find((e) => e.name === 'history');
  assert.ok(Object.keys(JSON.parse(history.data).nodes).length <= 12);
  assert.ok(sum(opening) < (48 << 10) + 12 * 600 * 48, `${sum(opening)} B at connect`);
});
