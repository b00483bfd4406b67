// CPU time and peak memory of a process and everything it started, from /proc, the same way for
// the agent and for x11vnc + websockify (websockify serves each connection from a child).
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';

export const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// Fields of /proc/<pid>/stat after the command name (which may hold spaces and parentheses).
function statOf(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    // f[0] is field 3 (state): ppid is field 4, utime..cstime fields 14..17.
    return { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]) };
  } catch {
    return null; // gone meanwhile
  }
}

// The roots and all their living descendants.
export function processTree(roots) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const st = statOf(name);
    if (!st) continue;
    if (!children.has(st.ppid)) children.set(st.ppid, []);
    children.get(st.ppid).push(Number(name));
  }
  const out = [];
  const todo = roots.filter((p) => p > 0);
  while (todo.length) {
    const p = todo.pop();
    if (out.includes(p)) continue;
    out.push(p);
    todo.push(...(children.get(p) ?? []));
  }
  return out;
}

// User + system CPU seconds of the tree, including children already reaped (cutime, cstime), so
// a child that ends during a measurement keeps counting through its parent.
export function cpuSeconds(roots) {
  let ticks = 0;
  for (const p of processTree(roots)) ticks += statOf(p)?.ticks ?? 0;
  return ticks / CLK_TCK;
}

function statusKB(pid, key) {
  try {
    const m = new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// Restarts every process's peak resident size (VmHWM) from its current one, so the peak of one
// workload is not the peak of an earlier one.
export function resetPeaks(roots) {
  for (const p of processTree(roots)) {
    try {
      writeFileSync(`/proc/${p}/clear_refs`, '5');
    } catch {
      // gone meanwhile, or not allowed: the peak then covers the process's whole life
    }
  }
}

// Sum of the peak resident sizes (VmHWM) of exactly these processes, in kB. Pages a forked
// child shares with its parent count in both.
export function peakKB(pids) {
  return pids.reduce((sum, p) => sum + statusKB(p, 'VmHWM'), 0);
}

export function peakDetail(pids) {
  return pids.map((p) => {
    let name = '?';
    try {
      name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    } catch {
      // gone meanwhile
    }
    return { pid: p, name, hwmKB: statusKB(p, 'VmHWM'), rssShmemKB: statusKB(p, 'RssShmem'), threads: threadsOf(p) };
  });
}

function threadsOf(pid) {
  try {
    return Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// Those of `pids` holding a TCP socket whose local or remote port is `port` (as this network
// namespace's /proc/net/tcp{,6} list them).
export function socketOwners(pids, port) {
  const inodes = new Set();
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const local = parseInt(f[1].split(':')[1], 16);
      const remote = parseInt(f[2].split(':')[1], 16);
      if (local === port || remote === port) inodes.add(f[9]);
    }
  }
  return pids.filter((p) => {
    try {
      return readdirSync(`/proc/${p}/fd`).some((fd) => {
        try {
          const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${p}/fd/${fd}`));
          return m !== null && inodes.has(m[1]);
        } catch {
          return false;
        }
      });
    } catch {
      return false;
    }
  });
}

// CPU ticks of every thread of the tree, by thread id, with its name: two snapshots give where
// the time went.
export function threadTicks(roots) {
  const out = new Map();
  for (const p of processTree(roots)) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${p}/task`);
    } catch {
      continue;
    }
    for (const t of tids) {
      try {
        const s = readFileSync(`/proc/${p}/task/${t}/stat`, 'utf8');
        const name = s.slice(s.indexOf('(') + 1, s.lastIndexOf(')'));
        const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
        out.set(`${p}/${t}`, { name, ticks: Number(f[11]) + Number(f[12]) });
      } catch {
        // gone meanwhile
      }
    }
  }
  return out;
}

// The busiest threads between two snapshots, as CPU % of a core each. A thread's name is the one
// it was given or, unnamed, the name of the thread that started it (Linux copies it).
export function busiestThreads(before, after, seconds, top = 16) {
  const rows = [];
  for (const [id, a] of after) {
    const d = a.ticks - (before.get(id)?.ticks ?? 0);
    if (d > 0) rows.push({ thread: `${a.name} ${id.split('/')[1]}`, ticks: d });
  }
  rows.sort((x, y) => y.ticks - x.ticks);
  const rest = rows.slice(top).reduce((sum, r) => sum + r.ticks, 0);
  if (rest) rows.splice(top, rows.length - top, { thread: `${rows.length - top} more threads`, ticks: rest });
  return rows.map(({ thread, ticks }) => ({ thread, cpuPct: Math.round((ticks / CLK_TCK / seconds) * 1000) / 10 }));
}
