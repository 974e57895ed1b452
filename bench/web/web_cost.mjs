// What the RIC's HTTP face costs the ingest, in one run: the RIC's CPU time
// (all threads, user + system, from /proc) per indication received and its
// stored rows per second, with the face off, on with nobody looking, and on
// with a browser showing the page drilled into the larger node with one
// bearer's chart streaming. Runs alternate between the three so that drift
// of the machine falls on all alike; medians of the repetitions.
//
//   node bench/web/web_cost.mjs BUILD_DIR [SECONDS] [REPETITIONS] > bench/results/web.md
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { run, freePort, waitFor, scratch, launchBrowser, NORTH, SOUTH } from '../../tests/web/support.mjs';

const build = process.argv[2] || 'build/release';
const seconds = Number(process.argv[3] || 8);
const reps = Number(process.argv[4] || 3);
const ricPath = path.resolve(build, 'tools/ric/pkt-sm-ric');
const agentPath = path.resolve(build, 'tools/agent/pkt-sm-agent');
const ticks = 100; // USER_HZ on Linux

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(rest[11]) + Number(rest[12])) / ticks; // utime, stime
}

async function once(mode) {
  const dir = scratch('pkt_ric_cost.');
  const port = await freePort();
  const http = await freePort();
  const args = [ricPath, '--listen', `127.0.0.1:${port}`, '--transport', 'tcp', '--db', path.join(dir, 'db'),
    '--period', '1_ms', '--quiet'];
  if (mode !== 'off') args.push('--http', `127.0.0.1:${http}`);
  const ric = run(dir, 'ric', args);
  await waitFor('the RIC', () => ric.err().includes('listening on'), 10000);
  const begun = Date.now();
  const agents = [[NORTH, 4, 2], [SOUTH, 16, 4]].map(([n, u, b]) => run(dir, n, [agentPath, '--ric',
    `127.0.0.1:${port}`, '--transport', 'tcp', '--node', n, '--ues', String(u), '--bearers', String(b)]));
  let browser = null;
  if (mode === 'browser') {
    await waitFor('both nodes', async () => {
      try { return (await (await fetch(`http://127.0.0.1:${http}/api/nodes`)).json()).nodes.length === 2; } catch { return false; }
    }, 10000);
    browser = await launchBrowser();
    const page = await browser.ctx.newPage();
    await page.goto(`http://127.0.0.1:${http}/`);
    await page.click(`#node-${SOUTH}`, { timeout: 10000 });
    await page.click('#bearers tr:first-child', { timeout: 10000 });
  } else {
    await new Promise((r) => setTimeout(r, 1000));
  }
  const cpu0 = cpuSeconds(ric.pid);
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const cpu1 = cpuSeconds(ric.pid);
  const t1 = Date.now();
  await browser?.close();
  for (const a of agents) await a.stop();
  await ric.stop();
  const total = /summary total nodes=\d+ indications=(\d+) samples=(\d+) stored=(\d+)/.exec(ric.out());
  fs.rmSync(dir, { recursive: true, force: true });
  return { cpu: cpu1 - cpu0, wall: (t1 - t0) / 1000, inds: Number(total[1]), stored: Number(total[3]),
    ran_s: (Date.now() - begun) / 1000 };
}

// CPU per indication needs the indications of the measured window: the
// agents' rate is fixed (1 ms), so the window's share is its time.
const modes = ['off', 'on', 'browser'];
const res = { off: [], on: [], browser: [] };
for (let i = 0; i < reps; ++i) {
  for (const m of (i % 2 ? [...modes].reverse() : modes)) res[m].push(await once(m));
}
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const perInd = (r) => (r.cpu / (2000 * r.wall)) * 1e6; // two agents at 1000 indications/s
const rows = {};
for (const m of modes) rows[m] = { us: median(res[m].map(perInd)), rate: median(res[m].map((r) => r.stored / r.ran_s)) };
const line = (m, label) =>
  `| ${label} | ${rows[m].us.toFixed(1)} | ${(rows[m].us / rows.off.us).toFixed(2)}x | ${(rows[m].rate / 1000).toFixed(1)}k |`;
console.log(`# The HTTP face's cost on ingest

Machine: ${os.cpus().length} CPUs, ${new Date().toISOString()}. One \`pkt-sm-ric\` (SQLite) and two agents,
4 x 2 and 16 x 4 bearers, each at 1_ms over tcp on loopback (2,000 indications/s, 72,000 rows/s); the
RIC's CPU time (all threads, user + system, /proc) over ${seconds} s in the middle of each run, per
indication offered. Medians of ${reps} runs of each kind, the kinds alternating.

| HTTP face | RIC CPU per indication (us) | vs off | stored rows/s over the run |
|---|---:|---:|---:|
${line('off', 'off')}
${line('on', 'on, nobody looking')}
${line('browser', 'on, a browser on the page (node drilled into, one bearer streaming)')}

RIC CPU seconds over the window, run by run: ${modes.map((m) => `${m} ${res[m].map((r) => r.cpu.toFixed(2)).join(', ')}`).join('; ')}.
`);
