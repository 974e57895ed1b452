// The live page in a real browser, over a RIC and two agents.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startDeployment, launchBrowser, sql, waitFor, env, stopAll, NORTH, SOUTH } from './support.mjs';

const TOKEN = 'page-test-' + process.pid;
let dep, browser, page;

before(async () => {
  dep = await startDeployment({ token: TOKEN });
  browser = await launchBrowser();
  page = await browser.ctx.newPage();
  await page.goto(dep.base + '/');
});

after(async () => {
  await browser?.close();
  await dep?.stop();
  await stopAll();
});

// The node's DL figure as the page shows it, and the RAN time it ends at.
async function pageDl(node) {
  return page.$eval(`#node-${node}`, (tr) => ({
    mbit: Number(tr.querySelector('[data-field=dl]').textContent),
    tstamp: Number(tr.dataset.tstamp),
  }));
}

// DL Mbit/s of a node from the recorded rows over the second before tstamp:
// per bearer the counter difference (modulo 2^32) between its first reading
// in the window and its last, over that time.
function dbDl(node, tstamp) {
  const rows = sql(dep.db, `select tstamp, rnti, rbid, txpdu_bytes from samples where node_id = '${node}' ` +
    `and tstamp between ${tstamp - 1000} and ${tstamp} order by tstamp`);
  const first = new Map(), last = new Map();
  for (const r of rows) {
    const k = `${r.rnti}/${r.rbid}`;
    if (!first.has(k)) first.set(k, r);
    last.set(k, r);
  }
  let bytes = 0, span = 0;
  for (const [k, a] of first) {
    const b = last.get(k);
    bytes += (b.txpdu_bytes - a.txpdu_bytes + 2 ** 32) % 2 ** 32;
    span = Math.max(span, b.tstamp - a.tstamp);
  }
  return span > 0 ? (bytes * 8) / (span / 1000) / 1e6 : NaN;
}

test('the page lists both nodes; a throughput figure moves and matches the database', async () => {
  await page.waitForSelector(`#node-${NORTH}`);
  await page.waitForSelector(`#node-${SOUTH}`);
  assert.match(await page.textContent('#stream-state'), /live/);
  const a = await pageDl(NORTH);
  await page.waitForTimeout(1000);
  const b = await pageDl(NORTH);
  assert.ok(a.mbit > 0 && b.mbit > 0, `figures ${a.mbit} ${b.mbit}`);
  assert.notEqual(a.mbit, b.mbit, 'the figure a second later is another');
  assert.ok(b.tstamp > a.tstamp);
  // The rows of that second are committed within a batch interval.
  await waitFor('the rows of that second', () => sql(dep.db,
    `select count(*) as n from samples where node_id = '${NORTH}' and tstamp >= ${b.tstamp}`)[0].n > 0, 5000);
  const fromDb = dbDl(NORTH, b.tstamp);
  assert.ok(Math.abs(fromDb - b.mbit) <= 0.1 * fromDb, `page ${b.mbit} Mbit/s, database ${fromDb.toFixed(2)} Mbit/s`);
  // The pipeline's health is on the page.
  assert.match(await page.textContent('#health-nodes'), /^2 \/ 2$/);
  assert.match(await page.textContent('#health-store'), /recording/);
  assert.match(await page.textContent('#health-dropped'), /^0$/);
});

test('a node whose agent is stopped shows stale, is not counted up, and comes back', async () => {
  // SIGSTOP keeps the connection open and the agent silent: the case a
  // connected flag alone calls "up".
  const north = dep.agents.find((a) => a.node === NORTH);
  const apiState = async () => (await (await fetch(dep.base + '/api/nodes')).json()).nodes.find((n) => n.id === NORTH).state;
  assert.equal(await apiState(), 'up');
  process.kill(north.p.pid, 'SIGSTOP');
  try {
    await waitFor('the API to call it stale', async () => (await apiState()) === 'stale', 8000);
    await waitFor('the page to call it stale', async () =>
      (await page.textContent(`#node-${NORTH} .state`)) === 'stale', 5000);
    assert.match(await page.textContent('#health-nodes'), /^1 \/ 2$/);
    assert.match(await page.textContent('#nodes-count'), /1 up of 2, 1 stale/);
    const metrics = await (await fetch(dep.base + '/metrics')).text();
    assert.match(metrics, new RegExp(`^pkt_ric_node_stale\\{node="${NORTH}"\\} 1$`, 'm'));
    assert.match(metrics, new RegExp(`^pkt_ric_node_up\\{node="${NORTH}"\\} 1$`, 'm'));
    const artifacts = env('PKT_SM_WEB_ARTIFACTS');
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'ric-page-stale.png'), fullPage: true });
  } finally {
    process.kill(north.p.pid, 'SIGCONT');
  }
  await waitFor('the API to call it up again', async () => (await apiState()) === 'up', 5000);
  await waitFor('the page to count it again', async () =>
    /^2 \/ 2$/.test(await page.textContent('#health-nodes')), 5000);
});

test('drilling into a node shows its bearers; a control sent from the page reaches the RAN', async () => {
  await page.click(`#node-${SOUTH}`);
  await page.waitForSelector('#bearers tr');
  await waitFor('the bearer list', async () => /of 64/.test(await page.textContent('#bearers-count')), 5000);
  // Busiest first: DL and UL together (a bearer with a little less DL and
  // more UL may come first); the figures are shown to 0.01 Mbit/s.
  const rates = await page.$$eval('#bearers tr', (trs) => trs.map((tr) =>
    Number(tr.querySelector('td:nth-child(3)').textContent) + Number(tr.querySelector('td:nth-child(4)').textContent)));
  assert.equal(rates.length, 64);
  for (let i = 1; i < rates.length; ++i) assert.ok(rates[i - 1] >= rates[i] - 0.011, `row ${i}: ${rates}`);
  // The search narrows the list to one UE's bearers.
  await page.fill('#bearer-search', '0x4601');
  await waitFor('the search', async () => /^4 shown/.test(await page.textContent('#bearers-count')), 5000);
  // The simulated cell gives each bearer a traffic class of its own, and one
  // UE's bearers may all be between sessions for seconds: the counters are
  // watched on the busiest bearer of the node.
  await page.fill('#bearer-search', '');
  await waitFor('the whole list again', async () => /^64 shown/.test(await page.textContent('#bearers-count')), 5000);
  await page.click('#bearers tr:first-child');
  await page.waitForSelector('#counter-txpdu_bytes');
  const c1 = await page.textContent('#counter-txpdu_bytes');
  await waitFor('the counters to move', async () => (await page.textContent('#counter-txpdu_bytes')) !== c1, 5000);

  await page.fill('#control-action', '7');
  await page.fill('#control-text', 'from the page');
  await page.fill('#control-token', TOKEN);
  await page.click('#control-send');
  await waitFor('the answer', async () => (await page.getAttribute('#control-result', 'data-status')) !== null, 8000);
  assert.equal(await page.getAttribute('#control-result', 'data-status'), '200');
  assert.match(await page.textContent('#control-result'), /acknowledged/);
  await page.waitForTimeout(1500);

  const artifacts = env('PKT_SM_WEB_ARTIFACTS');
  fs.mkdirSync(artifacts, { recursive: true });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifacts, 'ric-page.png'), fullPage: true });

  const south = dep.agents.find((a) => a.node === SOUTH);
  assert.match(south.p.err(), /handed to the RAN/);
  const summaries = await dep.stop();
  dep = null;
  assert.equal(summaries[SOUTH].ctrl_received, 1);
  assert.deepEqual(summaries[SOUTH].last_ctrl, { action: 7, text: 'from the page' });
  assert.equal(summaries[NORTH].ctrl_received, 0);
});
