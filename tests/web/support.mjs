// What the browser and Prometheus tests share: child processes ended by pid
// whatever happens, free loopback ports, bounded waits, one RIC with two
// agents, the database read through the sqlite3 shell, and a headless
// Chromium from the system (never a downloaded browser).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// The two nodes of the tests, in the canonical text form of their E2 node ids.
export const NORTH = 'gnb-001-01-3584';
export const SOUTH = 'gnb-001-01-3585';

const children = new Set();
// A test that fails or is interrupted still leaves no process behind.
process.on('exit', () => {
  for (const c of children) {
    try { process.kill(c.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
});

export function env(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (ctest sets it)`);
  return v;
}

export function scratch(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, pred, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One child; its output goes to files in dir. stop() sends SIGTERM, waits at
// most timeoutMs, then SIGKILL.
export function run(dir, name, argv) {
  const out = path.join(dir, `${name}.out`), err = path.join(dir, `${name}.err`);
  const child = spawn(argv[0], argv.slice(1), {
    stdio: ['ignore', fs.openSync(out, 'w'), fs.openSync(err, 'w')],
  });
  children.add(child);
  let exited = null;
  const done = new Promise((resolve) => child.on('exit', (code, sig) => { exited = { code, sig }; children.delete(child); resolve(exited); }));
  return {
    pid: child.pid,
    out: () => fs.readFileSync(out, 'utf8'),
    err: () => fs.readFileSync(err, 'utf8'),
    running: () => exited === null,
    async stop(timeoutMs = 10000) {
      if (exited) return exited;
      process.kill(child.pid, 'SIGTERM');
      const t = setTimeout(() => { if (!exited) process.kill(child.pid, 'SIGKILL'); }, timeoutMs);
      const r = await done;
      clearTimeout(t);
      return r;
    },
  };
}

// One RIC with the HTTP face and two agents, as the deployment runs them.
export async function startDeployment({ token = null, extra = [], count = null, beforeAgents = null } = {}) {
  const dir = scratch('pkt_ric_web.');
  const agentPort = await freePort();
  const httpPort = await freePort();
  const db = path.join(dir, 'pkt_stats.db');
  const args = [env('PKT_SM_RIC'), '--listen', `127.0.0.1:${agentPort}`, '--transport', 'tcp', '--db', db,
    '--http', `127.0.0.1:${httpPort}`, '--quiet', ...extra];
  if (token) {
    const f = path.join(dir, 'token');
    fs.writeFileSync(f, token + '\n', { mode: 0o600 });
    args.push('--http-token-file', f);
  }
  const ric = run(dir, 'ric', args);
  const base = `http://127.0.0.1:${httpPort}`;
  try {
    return await startAgents({ dir, db, base, ric, agentPort, count, beforeAgents });
  } catch (e) {
    await stopAll();
    throw e;
  }
}

// Ends every child still running, by its pid.
export async function stopAll() {
  for (const c of [...children]) {
    try { process.kill(c.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  await waitFor('every child to end', () => children.size === 0, 5000);
}

async function startAgents({ dir, db, base, ric, agentPort, count, beforeAgents }) {
  await waitFor('the RIC to listen', () => ric.err().includes('listening on') || !ric.running(), 10000);
  if (!ric.running()) throw new Error('the RIC stopped: ' + ric.err());
  if (beforeAgents) await beforeAgents({ dir, base });
  const agents = [
    [NORTH, 4, 2],
    [SOUTH, 16, 4],
  ].map(([node, ues, bearers]) => ({
    node,
    p: run(dir, node, [env('PKT_SM_AGENT'), '--ric', `127.0.0.1:${agentPort}`, '--transport', 'tcp', '--node', node,
      '--ues', String(ues), '--bearers', String(bearers), ...(count ? ['--count', String(count)] : [])]),
  }));
  await waitFor('both nodes up', async () => {
    try {
      const j = await (await fetch(base + '/api/nodes')).json();
      return j.nodes.filter((n) => n.connected && n.indications > 10).length === 2 ||
        (count && j.nodes.length === 2);
    } catch { return false; }
  }, 15000);
  return {
    dir, db, base, ric, agents,
    // The agents first, so that the RIC records everything they sent.
    async stop() {
      const summaries = {};
      for (const a of agents) {
        await a.p.stop();
        const line = a.p.out().split('\n').find((l) => l.startsWith('{'));
        summaries[a.node] = line ? JSON.parse(line) : null;
      }
      await ric.stop();
      if (!process.env.PKT_SM_KEEP_SCRATCH) fs.rmSync(dir, { recursive: true, force: true });
      return summaries;
    },
  };
}

export function sql(db, query) {
  const out = execFileSync('sqlite3', ['-readonly', '-json', db, query], { encoding: 'utf8', timeout: 10000 });
  return out.trim() ? JSON.parse(out) : [];
}

function onPath(name) {
  for (const d of (process.env.PATH || '').split(':')) {
    const p = path.join(d, name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
  }
  return null;
}

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const exe = onPath('chromium');
  if (!exe) throw new Error('no chromium on PATH (scripts/install-deps installs it)');
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const profile = scratch('pkt_ric_chromium.');
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: exe, headless: true, args, viewport: { width: 1600, height: 1000 },
  });
  return {
    ctx,
    async close() {
      await ctx.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
