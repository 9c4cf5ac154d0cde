// The exports of an account in the application's page, in a real browser: `velmora serve` on a
// generated archive with three exports in its exports/ folder, of which two belong to the account.
// The list shows those two with their dates, posts, photos and sizes; one opens, and since the
// server has no display the page says where the export is to open it by hand; one is removed
// after a confirmation given by keyboard alone, and a confirmation declined removes nothing. No
// console error, no policy violation, no request elsewhere, and axe-core finds no serious or
// critical problem in the dialogs.
//
//   node tests/browser/exports_test.mjs BUILD_DIR ARTIFACT_DIR
//
// BUILD_DIR holds velmora and tools/make_archive/velmora-make-archive; ARTIFACT_DIR receives the
// screenshots (exports-*.png). Exits non-zero when any check failed, after listing every failure.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { axeSource, chromium, harness, here } from './support.mjs';

const { build, artifacts, failures, check, log, step } = harness('exports_test');

const ACCOUNT = '10001';
const work = mkdtempSync(join(tmpdir(), 'velmora-exports-'));
const root = join(work, 'root');
const environment = { ...process.env };
delete environment.DISPLAY;  // the server opens no browser of the desktop: it says where to look
delete environment.WAYLAND_DISPLAY;
delete environment.VELMORA_DATA_DIR;

function velmora(args) {
  return execFileSync(join(build, 'velmora'), args, { env: environment, stdio: ['ignore', 'pipe', 'pipe'] })
    .toString();
}

async function until(probe, timeout = 10000, step = 100) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) return null;
    await new Promise((done) => setTimeout(done, step));
  }
}

async function accessibility(page, view) {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
      .map((violation) => `${violation.id} (${violation.impact}): ${violation.nodes.slice(0, 3)
        .map((node) => node.target.join(' ')).join(', ')}`);
  });
  for (const violation of found) check(false, `axe on ${view}: ${violation}`);
}

let server = null;
let context = null;
try {
  execFileSync(join(build, 'tools/make_archive/velmora-make-archive'),
    ['--posts', '30', '--seed', '3', '--uin', ACCOUNT, root], { stdio: ['ignore', 'pipe', 'pipe'] });
  // A run's export (its name names the account), an export of the window's kind (its marker
  // names the account), and one whose name names another account while its marker names this
  // one: that one is no one's and stays out of the list.
  const runName = `${ACCOUNT}-20260105-093000-0a1b2c`;
  const runExport = join(root, 'exports', runName);
  velmora(['export', '--data-dir', root, runExport]);
  velmora(['export', '--data-dir', root]);
  const strayExport = join(root, 'exports', '20002-20260106-093000-0d0e0f');
  velmora(['export', '--data-dir', root, strayExport]);

  server = spawn(join(build, 'velmora'), ['serve', '--data-dir', root],
    { env: environment, stdio: ['ignore', 'pipe', 'pipe'] });
  let told = '';
  server.stderr.on('data', (chunk) => { told += chunk; });
  const { url } = JSON.parse(await new Promise((done, fail) => {
    createInterface({ input: server.stdout }).once('line', done);
    server.once('exit', (code) => fail(new Error(`velmora serve exited ${code}: ${told}`)));
  }));

  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await context.newPage();
  await page.setViewportSize({ width: 1240, height: 860 });
  const problems = [];
  page.on('console', (message) => {
    // Without a network (no stand-in service here) avatars and emoji not in the caches are 404s.
    const source = message.location()?.url || '';
    if (/Failed to load resource/.test(message.text()) && /\/(avatar|emoji)\//.test(source)) return;
    if (message.type() === 'error' || /Content.Security.Policy/i.test(message.text())) {
      problems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  const origin = new URL(url).origin;
  page.on('request', (request) => {
    const target = request.url();
    if (!target.startsWith(origin) && !target.startsWith('data:')) problems.push(`request elsewhere: ${target}`);
  });
  page.on('response', (response) => {
    if (response.status() >= 500) problems.push(`answer ${response.status()}: ${response.url()}`);
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.goto(url);

  // The list: the account's two exports, newest first, with what each holds.
  const manage = page.getByRole('button', { name: '管理导出记录' });
  await manage.waitFor({ timeout: 20000 });
  await manage.click();
  const dialog = page.getByRole('dialog', { name: '导出记录' });
  await dialog.waitFor();
  const rows = dialog.getByRole('table').getByRole('row');
  check(await until(async () => (await rows.count()) === 3), `rows (with the header): ${await rows.count()}`);
  const listed = await (await page.request.get(`${url}api/exports`)).json();
  check(listed.exports.length === 2, `the route lists ${listed.exports.length} exports`);
  const runRow = dialog.getByRole('row', { name: /备份后自动导出/ });
  const desktopRow = dialog.getByRole('row', { name: /手动导出/ });
  check(await runRow.count() === 1 && await desktopRow.count() === 1, 'the two kinds are not one row each');
  const run = listed.exports.find((item) => item.name === runName);
  const runText = await runRow.textContent();
  check(run && runText.includes(`${run.posts} 条`) && runText.includes(`${run.photos} 张`) &&
    runText.includes('2026年01月05日'), `the run's row reads ${runText}`);
  check(/\d+(\.\d)? (KB|MB)/.test(runText), `the run's row shows no size: ${runText}`);
  check((await rows.nth(1).textContent()).includes('手动导出'), 'the newest export is not first');
  await accessibility(page, 'the exports dialog');
  await page.screenshot({ path: join(artifacts, 'exports-list.png') });
  // The memories band behind the dialog draws its posts' mentions and emoji, not their tokens.
  const band = await page.locator('#memories').textContent();
  check(!/\[em\]|@\{uin:/.test(band), `the memories band shows stored tokens: ${band.slice(0, 200)}`);

  // Opening one: without a browser the page says where it is.
  await runRow.getByRole('button', { name: '打开' }).click();
  const status = dialog.getByRole('status');
  const byHand = await until(async () => /^没有可用的浏览器，请手动打开：(.+)$/.exec(await status.textContent() || '')?.[1]);
  check(byHand && existsSync(byHand) && byHand.startsWith(runExport), `the page to open by hand: ${byHand}`);
  check(await until(() => told.includes(`没有可用的浏览器，请手动打开：${byHand}`)), 'the terminal was not told');

  // Removing one: a declined confirmation removes nothing; one given by keyboard removes it.
  await runRow.getByRole('button', { name: '删除' }).click();
  const confirm = page.getByRole('alertdialog', { name: '删除这个导出？' });
  check(await until(() => confirm.isVisible()), 'no confirmation before removing');
  check((await confirm.textContent()).includes(runName), 'the confirmation does not name the folder');
  await accessibility(page, 'the confirmation');
  await page.screenshot({ path: join(artifacts, 'exports-confirm.png') });
  await page.keyboard.press('Escape');
  check(await until(async () => !(await confirm.isVisible())), 'Escape does not close the confirmation');
  check(existsSync(runExport), 'a declined confirmation removed the export');
  check(await runRow.getByRole('button', { name: '删除' }).evaluate((node) => node === document.activeElement),
    'the focus does not return to the remove button');

  await page.keyboard.press('Enter');  // the focused 删除 again
  check(await until(() => confirm.isVisible()), 'Enter on 删除 does not ask again');
  check(await page.evaluate(() => document.activeElement?.textContent) === '取消', 'the confirmation does not start on 取消');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  check(await until(() => !existsSync(runExport)), 'the confirmed removal left the folder');
  check(await until(async () => (await rows.count()) === 2), 'the list still shows the removed export');
  check((await status.textContent()).startsWith('已删除'), `after the removal: ${await status.textContent()}`);
  check(existsSync(strayExport), 'another export was removed');
  await page.screenshot({ path: join(artifacts, 'exports-removed.png') });

  await page.keyboard.press('Escape');
  check(await until(async () => !(await dialog.isVisible())), 'Escape does not close the list');
  check(await manage.evaluate((node) => node === document.activeElement), 'the focus does not return to 管理导出记录');

  for (const violation of await page.evaluate(() => window.__violations || [])) {
    problems.push(`policy violation: ${violation}`);
  }
  failures.push(...problems);
} catch (error) {
  failures.push(`stopped early: ${error.stack || error}`);
} finally {
  if (context) await context.close().catch(() => {});
  if (server && server.exitCode === null) {
    const ended = new Promise((done) => server.once('exit', done));
    server.kill('SIGTERM');
    await ended;
  }
  rmSync(work, { recursive: true, force: true });
}

if (failures.length > 0) {
  for (const failure of failures) console.error(`exports_test: ${failure}`);
  process.exit(1);
}
log('ok');
