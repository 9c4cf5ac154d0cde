// What the browser tests share: their two arguments (the build folder and the folder their
// screenshots stay in), the failures each reports at its end, Playwright's Chromium and axe-core
// from tools/browser, and the programs they start and stop.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const here = dirname(fileURLToPath(import.meta.url));
export const require = createRequire(join(here, '../../tools/browser/package.json'));
export const { chromium } = require('playwright-core');
export const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// The test called `name`: its folders from the command line (the usage and exit status 2
// without them), a list of failures with `check` to add to it, and log lines under its name.
export function harness(name) {
  const [buildArg, artifactsArg] = process.argv.slice(2);
  if (!buildArg || !artifactsArg) {
    console.error(`usage: ${name}.mjs BUILD_DIR ARTIFACT_DIR`);
    process.exit(2);
  }
  const artifacts = resolve(artifactsArg);
  mkdirSync(artifacts, { recursive: true });
  const failures = [];
  const check = (condition, message) => {
    if (!condition) failures.push(message);
    return condition;
  };
  const begun = Date.now();
  const log = (message) => console.log(`${name}: ${message}`);
  const step = (title) => log(`${((Date.now() - begun) / 1000).toFixed(1)} s: ${title}`);
  return { build: resolve(buildArg), artifacts, failures, check, log, step };
}

// Starts `program` (added to `children`, for the test to stop at its end) and gives it with the
// JSON of the first line it prints; fails with its standard error when it ends before that.
export async function startJsonLine(children, program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((done, fail) => {
    lines.once('line', done);
    child.once('exit', (code) => fail(new Error(`${program} exited ${code}: ${errors}`)));
  });
  return { child, value: JSON.parse(first) };
}

// Ends a child: SIGTERM, and SIGKILL when it has not ended 30 s later.
export async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((done) => child.once('exit', done));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
  await ended;
  clearTimeout(timer);
}
