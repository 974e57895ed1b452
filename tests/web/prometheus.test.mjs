// A real Prometheus scraping the RIC every second: its query API must give
// the indication rate and the drop counter the agents' own accounts imply.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startDeployment, run, freePort, waitFor, stopAll, SOUTH } from './support.mjs';

const COUNT = 400; // indications per agent: four seconds at 10 ms
let dep, prom;

after(async () => {
  // Prometheus first: its data lies in the deployment's scratch directory.
  await prom?.stop();
  await dep?.stop();
  await stopAll();
});

async function query(base, q, time) {
  const u = new URL(base + '/api/v1/query');
  u.searchParams.set('query', q);
  if (time) u.searchParams.set('time', String(time / 1000));
  const j = await (await fetch(u)).json();
  assert.equal(j.status, 'success', JSON.stringify(j));
  return j.data.result.length ? Number(j.data.result[0].value[1]) : NaN;
}

test('Prometheus reads the indication rate and the drops the agents account for', async () => {
  // Prometheus first, scraping the RIC before the agents connect.
  const promPort = await freePort();
  const pbase = `http://127.0.0.1:${promPort}`;
  let started = 0;
  dep = await startDeployment({
    count: COUNT,
    beforeAgents: async ({ dir: ricDir, base }) => {
      const dir = path.join(ricDir, 'prometheus');
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, 'prometheus.yml'),
        `global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n` +
        `  - job_name: ric\n    static_configs:\n      - targets: ['${new URL(base).host}']\n`);
      prom = run(dir, 'prometheus', ['prometheus', `--config.file=${path.join(dir, 'prometheus.yml')}`,
        `--storage.tsdb.path=${path.join(dir, 'data')}`, `--web.listen-address=127.0.0.1:${promPort}`]);
      await waitFor('Prometheus to scrape the RIC', async () => {
        try { return (await query(pbase, 'up{job="ric"}')) === 1; } catch { return false; }
      }, 30000);
      started = Date.now();
    },
  });

  // The agents stop by themselves after COUNT indications.
  for (const a of dep.agents) {
    await waitFor(`${a.node} to finish`, () => !a.p.running(), 20000);
  }
  const finished = Date.now();
  const rows = dep.agents.map((a) => JSON.parse(a.p.out().split('\n').find((l) => l.startsWith('{'))));
  const sentRows = rows.reduce((s, r) => s + r.rows, 0);
  const sentInds = rows.reduce((s, r) => s + r.indications, 0);
  assert.equal(sentInds, 2 * COUNT);
  // A few scrapes after the last indication.
  await waitFor('the last scrapes', async () =>
    (await query(pbase, 'pkt_ric_samples_received_total')) === sentRows, 10000);

  assert.equal(await query(pbase, 'pkt_ric_indications_received_total'), sentInds);
  assert.equal(await query(pbase, 'sum(pkt_ric_node_indications_total)'), sentInds);
  assert.equal(await query(pbase, 'sum(pkt_ric_samples_dropped_total)'), 0);
  assert.equal(await query(pbase, 'sum(pkt_ric_node_samples_dropped_total)'), 0);
  assert.equal(await query(pbase, `max_over_time(pkt_ric_node_bearers{node="${SOUTH}"}[1m])`), 64);
  // While both agents ran (the last of their four seconds ended by
  // `finished`): 100 indications a second each.
  assert.ok(finished - started >= 3000, 'the agents ran for their four seconds');
  const rate = await query(pbase, 'rate(pkt_ric_indications_received_total[2s])', finished - 1000);
  assert.ok(Math.abs(rate - 200) <= 30, `indication rate ${rate}/s, agents send 200/s`);
  // The store's committed rows are the agents' rows, once it has flushed.
  await waitFor('the store to commit everything', async () =>
    (await query(pbase, 'pkt_ric_samples_stored_total')) === sentRows, 10000);

  // The page itself passes Prometheus's own linter, and its commit latency is
  // a histogram whose count is the rows committed: quantiles come from
  // histogram_quantile(), not from numbers the RIC rounded.
  const page = await (await fetch(dep.base + '/metrics')).text();
  const lint = spawnSync('promtool', ['check', 'metrics'], { input: page, encoding: 'utf8' });
  assert.equal(lint.status, 0, `promtool check metrics:\n${lint.stdout}${lint.stderr}`);
  assert.equal(await query(pbase, 'pkt_ric_store_commit_latency_seconds_count'), sentRows);
  const p50 = await query(pbase, 'histogram_quantile(0.5, pkt_ric_store_commit_latency_seconds_bucket)');
  assert.ok(p50 > 0 && p50 < 10, `median commit latency ${p50} s`);
});
