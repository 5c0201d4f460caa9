import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

const running = new Set();

// A runner that dies mid-test must not leave displays, buses or apps behind.
process.on('exit', () => {
  for (const child of running) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.once(signal, () => process.exit(128 + number));
}

/// Starts a program in its own process group and remembers it until it ends.
export function launch(command, args, options = {}) {
  const child = spawn(command, args, { detached: true, ...options });
  running.add(child);
  child.ended = new Promise((resolve) => {
    child.once('error', (error) => {
      running.delete(child);
      resolve({ code: null, signal: null, error });
    });
    child.once('exit', (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
  });
  return child;
}

function signalGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    try {
      child.kill(signal);
    } catch {
      // already gone
    }
  }
}

/// Gone, or ended and waiting for its parent to collect it.
export function ended(pid) {
  try {
    return /^\d+ \(.*\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return true;
  }
}

/// The pipes `pid` holds, as the kernel names them ("pipe:[inode]"); two processes that hold the
/// same name hold ends of the same pipe.
export function pipesOf(pid) {
  const pipes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (target.startsWith('pipe:')) pipes.add(target);
    } catch {
      // closed meanwhile
    }
  }
  return pipes;
}

/// Every live descendant of `pid` (children of every thread, recursively).
export function descendants(pid) {
  const all = [];
  const queue = [pid];
  while (queue.length > 0) {
    const each = queue.shift();
    let children = '';
    try {
      for (const task of readdirSync(`/proc/${each}/task`)) {
        children += ' ' + readFileSync(`/proc/${each}/task/${task}/children`, 'utf8');
      }
    } catch {
      continue;
    }
    const found = children.split(/\s+/).filter(Boolean).map(Number);
    all.push(...found);
    queue.push(...found);
  }
  return all;
}

function killGroups(pids) {
  for (const pid of pids) {
    for (const target of [-pid, pid]) {
      try {
        process.kill(target, 'SIGKILL');
      } catch {
        // gone, or not a group leader
      }
    }
  }
}

/// Ends one started program: SIGTERM to its group, SIGKILL after the grace period. Programs it
/// started in groups of their own (the app's window program and command lines) go with it.
export async function stop(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) {
    if (child?.pid) signalGroup(child, 'SIGKILL');
    return;
  }
  const started = new Set(descendants(child.pid));
  signalGroup(child, 'SIGTERM');
  let timeout;
  const timer = new Promise((resolve) => {
    timeout = setTimeout(resolve, graceMs, 'late');
  });
  const how = await Promise.race([child.ended, timer]);
  // a pending grace timer would hold the test process open for its whole length
  clearTimeout(timeout);
  if (how === 'late') {
    for (const pid of descendants(child.pid)) started.add(pid);
    signalGroup(child, 'SIGKILL');
    await child.ended;
  }
  // helpers the program left behind in its group (e.g. web engine processes), and the groups of
  // its own that it started
  signalGroup(child, 'SIGKILL');
  killGroups(started);
}

/// Ends every program still running that this module started, last started first.
export async function stopAll() {
  for (const child of [...running].reverse()) await stop(child);
}

/// Collects a stream's text so a failing test can show it.
export function capture(stream, limit = 200_000) {
  const box = { text: '' };
  stream?.setEncoding('utf8');
  stream?.on('data', (chunk) => {
    box.text = (box.text + chunk).slice(-limit);
  });
  return box;
}
