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
