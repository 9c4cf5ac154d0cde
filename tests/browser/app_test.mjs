// The application's own page in a real browser: `velmora serve` on an empty data root, fake-qzone
// playing the service, and headless Chromium walking the path a person takes. The QR code shows
// and is refreshed, the login goes through, the run's progress moves through its stages while
// posts already appear, the filters agree with the state route's totals, the viewer shows photos,
// a failed photo is retried, an export is made, and a second run is stopped. The page must never
// log an error or break its content security policy, and axe-core must find no serious or critical
// problem on the main views. Then the same page on a generated archive of 20 000 posts: the time
// from navigation to the first page of posts and for one filter change are printed.
//
//   node tests/browser/app_test.mjs BUILD_DIR ARTIFACT_DIR
//
// BUILD_DIR holds velmora, tools/fake_qzone/fake-qzone and tools/make_archive/velmora-make-archive;
// ARTIFACT_DIR receives the screenshots (app-*.png). Exits non-zero when any check failed, after
// listing every failure. Controls are found by role and visible name only, as a person finds them.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { axeSource, chromium, harness, startJsonLine as startChild, stop } from './support.mjs';

const { build, artifacts, failures, check, log, step } = harness('app_test');

// ---- The service and the application -------------------------------------------------------

const ACCOUNT = '271828';
const RETRY_TEXT = '这张照片第一次没有取到';
const HOSTILE = '<img src=x onerror=alert(2)>';

// 90 moods, one every 20 days back from November 2023 (five years), with photos, likes,
// comments and replies; one more mood whose only photo is refused until a retry; history cards
// that add a post of a friend and a gift. The login shows the QR code for a few polls, then the
// scan, then the confirmation.
const scenario = {
  account: { uin: ACCOUNT, nickname: '鹿小葵' },
  login: { polls: ['66', '66', '67', '0'] },
  moods: {
    count: 90,
    interval_seconds: 20 * 86400,
    photos_per_mood: [3, 0, 1, 2],
    comments_per_mood: 2,
    replies_per_comment: 1,
    content: '第{n}条说说 [em]e105[/em] @{uin:20002,nick:小明,who:1} <script>alert(1)</script>',
    items: [
      mood('7c3e0b1a00000000000000ff', 1699900000, RETRY_TEXT,
        'https://b1.qpic.cn/velmora-test/retry.jpg'),
      mood('7c3e0b1a00000000000000fe', 1699800000, `${HOSTILE} ${'很长的一段话，'.repeat(80)}`, null),
    ],
  },
  mobile: { count: 20, per_page: 10 },
  history: { cards: [{ kind: 'own', repeat: 5 }, { kind: 'mentioned' }, { kind: 'gift' }] },
  // A run asks twice for this photo, and is refused; one of the next requests (a retry) gets it.
  images: {
    '/velmora-test/retry.jpg': [{ status: 404 }, { status: 404 }, { status: 404 },
      { format: 'png', width: 64, height: 48 }],
  },
};

function mood(tid, time, text, photo) {
  const item = {
    cmtnum: 0, conlist: [{ con: text, type: 2 }], content: text, createTime: '2023年11月13日',
    created_time: time, editMask: 4294967294, fwdnum: 0, likenum: 0, name: '鹿小葵',
    right: 1, rt_sum: 0, secret: 0, tid, ugc_right: 1, uin: ACCOUNT, wbid: 0,
  };
  if (photo) {
    item.pic = [{ height: 48, width: 64, pic_id: `${tid}p0`, is_video: 0, smallurl: photo,
      url1: photo, url2: photo, url3: photo }];
    item.pictotal = 1;
  }
  return item;
}

const children = [];
const startJsonLine = (program, args, env) => startChild(children, program, args, env);

// Starts a program that prints one JSON line first; gives the child and that object.
// The server never opens a browser of the desktop during a test.
function serverEnvironment(fake) {
  const env = { ...process.env, VELMORA_CONNECT_TO: `127.0.0.1:${fake.port}`, VELMORA_CA_FILE: fake.ca_file };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.VELMORA_DATA_DIR;
  return env;
}

async function serve(root, fake) {
  const { child, value } = await startJsonLine(join(build, 'velmora'), ['serve', '--data-dir', root],
    serverEnvironment(fake));
  return { child, url: value.url };
}

// ---- The browser ------------------------------------------------------------------------------

const work = mkdtempSync(join(tmpdir(), 'velmora-app-'));
let context = null;
const problems = [];
let quiet = false; // while the test cuts the server off on purpose

async function openPage(url) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1240, height: 860 });
  page.on('console', (message) => {
    if (quiet) return;
    if (message.type() === 'error' || /Content.Security.Policy/i.test(message.text())) {
      problems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('dialog', (dialog) => {
    problems.push(`a script opened a dialog: ${dialog.message()}`);
    dialog.dismiss();
  });
  // A request the page gave up (an image whose card was replaced, a poll cut by a reload) is not
  // a failure.
  page.on('requestfailed', (request) => {
    const reason = request.failure()?.errorText;
    if (!quiet && reason !== 'net::ERR_ABORTED') problems.push(`request failed: ${request.url()} ${reason}`);
  });
  page.on('response', (response) => {
    if (response.status() >= 500) problems.push(`answer ${response.status()}: ${response.url()}`);
  });
  const origin = new URL(url).origin;
  page.on('request', (request) => {
    const target = request.url();
    if (!target.startsWith(origin) && !target.startsWith('data:')) problems.push(`request elsewhere: ${target}`);
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return page;
}

async function collectViolations(page) {
  const violations = await page.evaluate(() => window.__violations || []);
  for (const violation of violations) problems.push(`policy violation: ${violation}`);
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

async function shot(page, name) {
  await page.screenshot({ path: join(artifacts, `app-${name}.png`) });
}

async function state(page, url, params = {}) {
  const query = new URLSearchParams(params).toString();
  const response = await page.request.get(`${url}api/state${query ? `?${query}` : ''}`);
  return response.json();
}

// Waits until `probe` gives a truthy value; gives that value, or null after the time-out.
async function until(probe, timeout = 15000, step = 200) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) return null;
    await new Promise((done) => setTimeout(done, step));
  }
}

const resultCount = (page) => page.locator('#result-count').textContent();
const totalShown = async (page) => {
  const text = await resultCount(page);
  const match = /共 ([\d,]+) 条/.exec(text || '');
  return match ? Number(match[1].replaceAll(',', '')) : null;
};

// ---- The whole path ------------------------------------------------------------------------------

async function walk(fake) {
  const root = join(work, 'root');
  mkdirSync(root);
  const server = await serve(root, fake);
  const { url } = server;
  const page = await openPage(url);
  const feed = page.getByRole('feed');
  const articles = feed.getByRole('article');

  await page.goto(url);
  // No archive yet: one clear first step.
  step('No archive yet');
  const first = page.getByRole('button', { name: '扫码开始第一次备份' });
  await first.waitFor();
  await shot(page, 'welcome');
  await accessibility(page, 'the welcome');

  // The QR code shows, and a refresh brings a new one.
  step('The QR code shows');
  await first.click();
  const qr = page.getByRole('img', { name: 'QQ 登录二维码' });
  await qr.waitFor({ timeout: 10000 });
  check((await qr.getAttribute('src')).startsWith('data:image/png;base64,'), 'the QR code is not a PNG data URL');
  await shot(page, 'login');
  await accessibility(page, 'the login');
  await page.getByRole('button', { name: '刷新二维码' }).click();
  check(await until(async () => !(await qr.isVisible()), 3000), 'the QR code stays while it is refreshed');
  check(await until(() => qr.isVisible(), 10000), 'no new QR code after the refresh');

  // The scan, then the confirmation: the login goes through.
  step('The scan');
  const status = page.getByRole('region', { name: '备份任务' }).getByRole('status');
  check(await until(async () => (await status.textContent()).includes('已扫码'), 15000),
    'the scanned step never showed');
  check(await page.getByRole('listitem').filter({ hasText: '手机确认' }).getAttribute('aria-current') === 'step',
    'the confirmation step is not marked current after the scan');
  const bar = page.getByRole('progressbar').first();
  check(await until(() => bar.isVisible(), 20000), 'the run never started after the login');

  // The progress moves through its stages, and posts appear while the run still goes on.
  step('The progress moves through its stages');
  const stages = new Set();
  const percents = new Set();
  let postsWhileRunning = 0;
  let runningShot = false;
  await until(async () => {
    if (await bar.isVisible()) {
      // The bar goes away when the run ends, perhaps between two of these reads.
      const quick = { timeout: 200 };
      stages.add(await page.locator('#stage-label').textContent(quick).catch(() => null));
      const value = await bar.getAttribute('aria-valuenow', quick).catch(() => null);
      if (value !== null) percents.add(value);
      postsWhileRunning = Math.max(postsWhileRunning, await articles.count());
      if (!runningShot && postsWhileRunning > 0 && stages.size >= 2) {
        runningShot = true;
        await shot(page, 'running');
      }
    }
    return (await page.getByText('上次备份已完成').count()) > 0;
  }, 240000, 300);
  stages.delete(null);
  stages.delete('');
  log(`stages seen: ${[...stages].join(' → ')}; percentages: ${[...percents].join(', ')}`);
  check(stages.size >= 2, `the progress showed ${stages.size} stage(s)`);
  check(percents.size >= 1, 'the progress bar never showed a percentage');
  check(postsWhileRunning > 0, 'no post appeared while the run was going on');
  check(await page.getByText('上次备份已完成').isVisible(), 'the run did not end as completed');
  const events = page.getByRole('log', { name: '任务记录' });
  check((await events.getByRole('listitem').count()) > 0, 'the event list is empty after a run');

  // The timeline: every post of the state route is counted; text arrives as text.
  step('The timeline');
  const all = await state(page, url, { limit: 1 });
  await until(async () => (await totalShown(page)) === all.total, 5000);
  check(await totalShown(page) === all.total, `count shown ${await totalShown(page)}, state ${all.total}`);
  check(await articles.count() === Math.min(30, all.total), `first page shows ${await articles.count()} posts`);
  const script = feed.getByText('<script>alert(1)</script>').first();
  check(await script.count() > 0, 'the text "<script>" is not shown as text');
  const hostile = articles.filter({ hasText: HOSTILE });
  check(await hostile.count() === 1, 'the post holding an img tag does not show it as text');
  const expand = hostile.getByRole('button', { name: '展开全文' });
  check(await expand.count() === 1, 'a long post has no 展开全文');
  if (await expand.count() === 1) {
    await expand.click();
    check(await hostile.getByRole('button', { name: '收起' }).getAttribute('aria-expanded') === 'true',
      'expanding a long post is not announced');
  }
  await shot(page, 'timeline');
  await accessibility(page, 'the timeline');

  // Paging: the end of the list loads the next page, and the reader stays where they were.
  step('Paging');
  await page.getByRole('button', { name: '加载更多' }).scrollIntoViewIfNeeded();
  const before = await page.evaluate(() => window.scrollY);
  check(await until(async () => (await articles.count()) > 30, 8000), 'the end of the list loads nothing more');
  const after = await page.evaluate(() => window.scrollY);
  check(after >= before - 2, `loading more moved the page from ${before} to ${after}`);

  // Search: results, highlight, count, the fragment; a reload keeps it.
  step('Search');
  const search = page.getByRole('searchbox', { name: '搜索说说' });
  await page.evaluate(() => window.scrollTo(0, 0));
  await search.fill('第2');
  const searched = await state(page, url, { search: '第2', limit: 1 });
  check(searched.total > 0 && searched.total < all.total, `search 第2 finds ${searched.total}`);
  check(await until(async () => (await totalShown(page)) === searched.total, 5000),
    `search: shown ${await totalShown(page)}, state ${searched.total}`);
  check(await feed.locator('mark').first().textContent() === '第2', 'search matches are not highlighted');
  check(decodeURIComponent(new URL(page.url()).hash).includes('search=第2'), 'the search is not in the URL fragment');
  await page.reload();
  check(await until(async () => (await totalShown(page)) === searched.total, 8000), 'a reload loses the search');
  check(await search.inputValue() === '第2', 'a reload empties the search field');
  await page.evaluate(() => window.scrollTo(0, 0));

  // Year: the rail's count and the result agree with the state route.
  step('Year');
  const years = page.getByRole('navigation', { name: '按年份浏览' });
  const year = searched.years[0];
  const inYear = await state(page, url, { search: '第2', year, limit: 1 });
  const yearButton = years.getByRole('button', { name: new RegExp(`^${year} 年`) });
  check(await until(async () => (await yearButton.textContent()).includes(String(inYear.total)), 8000),
    `the rail shows "${await yearButton.textContent()}" for ${year}, state ${inYear.total}`);
  await yearButton.click();
  check(await until(async () => (await totalShown(page)) === inYear.total, 5000),
    `year ${year}: shown ${await totalShown(page)}, state ${inYear.total}`);
  check(await yearButton.getAttribute('aria-pressed') === 'true', 'the chosen year is not marked');

  // Category, with the year and search cleared.
  step('Category');
  await years.getByRole('button', { name: /^全部年份/ }).click();
  await search.fill('');
  const tabs = page.getByRole('tablist', { name: '分类' });
  const counts = all.category_counts;
  const related = await state(page, url, { category: 'interactions', limit: 1 });
  const tab = tabs.getByRole('tab', { name: /与他人互动/ });
  check((await tab.textContent()).includes(String(counts.interactions)), 'the tab does not show its count');
  await tab.click();
  check(await until(async () => (await totalShown(page)) === related.total, 5000),
    `category interactions: shown ${await totalShown(page)}, state ${related.total}`);
  check(await tab.getAttribute('aria-selected') === 'true', 'the chosen tab is not selected');
  await tab.press('ArrowLeft');
  check(await tabs.getByRole('tab', { name: /我的说说/ }).getAttribute('aria-selected') === 'true',
    'the arrow keys do not move between tabs');
  await tabs.getByRole('tab', { name: /全部/ }).click();

  // Photos only.
  step('Photos only');
  const withPhotos = await state(page, url, { photos: '1', limit: 1 });
  await page.getByRole('checkbox', { name: '只看有照片的' }).check();
  check(await until(async () => (await totalShown(page)) === withPhotos.total, 5000),
    `photos only: shown ${await totalShown(page)}, state ${withPhotos.total}`);
  await page.getByRole('checkbox', { name: '只看有照片的' }).uncheck();
  check(await until(async () => (await totalShown(page)) === all.total, 5000), 'clearing photos-only');

  // An empty search result says so and offers the way back.
  step('An empty search result says so and offers the way back');
  await search.fill('没有这样的说说');
  check(await until(() => page.getByText('没有找到包含“没有这样的说说”的说说', { exact: false }).isVisible(), 5000),
    'an empty search result is not explained');
  await shot(page, 'empty-search');
  await page.getByRole('button', { name: '清除筛选' }).click();
  check(await until(async () => (await totalShown(page)) === all.total, 5000), 'clearing the filters');

  // The viewer: a photo that loads, the next one by the arrow key, Esc closes.
  step('The viewer');
  await page.getByRole('button', { name: /^查看照片 1\// }).first().click();
  const viewer = page.getByRole('dialog');
  await viewer.waitFor();
  const photo = viewer.getByRole('img');
  const loaded = async () => photo.evaluate((img) => img.complete && img.naturalWidth);
  check(await until(loaded, 5000) > 0, 'the viewer photo did not load');
  const firstSrc = await photo.getAttribute('src');
  check(!firstSrc.includes('thumb=1'), 'the viewer shows the thumbnail, not the photo');
  await shot(page, 'viewer');
  await accessibility(page, 'the viewer');
  await page.keyboard.press('ArrowRight');
  check(await until(async () => (await photo.getAttribute('src')) !== firstSrc, 3000), 'ArrowRight does not step');
  check(await until(loaded, 5000) > 0, 'the next photo did not load');
  await viewer.getByRole('button', { name: '放大' }).click();
  check(await viewer.getByRole('button', { name: '适应窗口' }).getAttribute('aria-pressed') === 'true', 'zoom');
  await page.keyboard.press('Escape');
  check(await until(async () => !(await viewer.isVisible()), 3000), 'Esc does not close the viewer');

  // The failed photo: shown with its reason, and a retry brings it.
  step('The failed photo');
  const retried = articles.filter({ hasText: RETRY_TEXT });
  check(await retried.getByText('图片未能保存').count() === 1, 'the failed photo is not shown as failed');
  check(await retried.getByText('图片服务器拒绝（HTTP 404）').count() === 1, 'the failed photo does not say why');
  const shown = retried.getByRole('button', { name: /^查看照片/ });
  const retry = retried.getByRole('button', { name: /^重试/ });
  const offered = () => retry.isEnabled({ timeout: 100 }).catch(() => false);
  for (let attempt = 0; attempt < 3 && await shown.count() === 0; attempt += 1) {
    await until(offered, 20000);
    await retry.click();
    // Either the photo arrives, or the back-fill ends without it and the retry is offered again.
    await until(async () => (await shown.count()) > 0 || (await offered()), 20000);
  }
  check(await until(async () => (await shown.count()) === 1, 10000), 'the retried photo is not shown');
  if (await shown.count() === 1) {
    check(await until(() => shown.locator('img').evaluate((img) => img.complete && img.naturalWidth), 5000) > 0,
      'the retried photo does not load');
  }

  // The statistics and the chart.
  step('The statistics and the chart');
  const stats = page.getByRole('region', { name: '档案统计' });
  check((await stats.textContent()).includes(`${all.stats.posts} 条`), 'statistics miss the post count');
  check(await stats.getByRole('img', { name: /^每年说说数量/ }).count() === 1, 'no chart of posts per year');

  // The export, its path shown.
  step('The export');
  await page.getByRole('button', { name: '导出离线档案' }).click();
  const path = await until(async () => {
    const text = await page.locator('#export-path').textContent();
    return /^已导出到：(.+)$/.exec(text || '')?.[1];
  }, 60000);
  check(path && existsSync(path) && path.endsWith('index.html'), `the export path shown is ${path}`);

  // A second run, stopped: it pauses.
  step('A second run');
  await page.getByRole('button', { name: '扫码更新备份' }).click();
  check(await until(() => page.getByRole('progressbar').first().isVisible(), 30000), 'the second run did not start');
  await page.getByRole('button', { name: '停止' }).click();
  check(await until(() => page.getByText('上次备份已暂停，断点已保存').isVisible(), 60000), 'the stop did not pause the run');
  check((await status.textContent()).startsWith('已暂停'), `after the stop: ${await status.textContent()}`);
  await shot(page, 'paused');

  // The accounts: the local archive is listed with its counts.
  step('The accounts');
  await page.getByRole('button', { name: /切换档案/ }).click();
  const chooser = page.getByRole('list', { name: '本机档案' }).getByRole('button', { name: new RegExp(`QQ ${ACCOUNT}`) });
  check(await until(() => chooser.isVisible(), 5000), 'the account list does not show the archive');
  check(await page.getByRole('button', { name: '添加账号' }).isVisible(), 'no 添加账号');
  await accessibility(page, 'the account list');
  await page.keyboard.press('Escape');

  // The server gone: a banner, then it goes away by itself once the server answers again.
  step('The server gone');
  quiet = true;
  await page.route('**/api/**', (route) => route.abort());
  const banner = page.getByRole('alert');
  check(await until(async () => (await banner.textContent() || '').includes('连接已断开') && banner.isVisible(), 8000),
    'no banner while the server is gone');
  await shot(page, 'offline');
  await page.unroute('**/api/**');
  check(await until(async () => !(await banner.isVisible()), 10000), 'the banner stays after the server is back');
  await page.waitForTimeout(500);
  quiet = false;

  await collectViolations(page);
  await page.close();
  await stop(server.child);
}

// ---- 20 000 posts ---------------------------------------------------------------------------------

async function large(fake) {
  const root = join(work, 'large');
  execFileSync(join(build, 'tools/make_archive/velmora-make-archive'), ['--posts', '20000', '--seed', '7', root],
    { stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 << 20 });
  const server = await serve(root, fake);
  const page = await openPage(server.url);
  const feed = page.getByRole('feed');

  let started = Date.now();
  await page.goto(server.url, { waitUntil: 'commit' });
  await feed.getByRole('article').first().waitFor({ timeout: 60000 });
  const firstPage = Date.now() - started;
  // How much of it the server took for its first answer (it builds its view of the archive then).
  const answered = await page.evaluate(() => {
    const entry = performance.getEntriesByType('resource').find((e) => e.name.includes('/api/state'));
    return entry ? Math.round(entry.responseEnd - entry.requestStart) : null;
  });

  // A filter change once the page has settled (the rail's counts are in).
  const years = page.getByRole('navigation', { name: '按年份浏览' });
  await until(async () => /\d/.test(await years.getByRole('button', { name: /^全部年份/ }).textContent()), 60000);
  const filters = [];
  for (const [key, label] of [['gifts', '礼物与游戏'], ['blogs', '我的日志'], ['', '全部']]) {
    const tab = page.getByRole('tab', { name: new RegExp(`^${label}`) });
    const wanted = await state(page, server.url, { category: key, limit: 1 });
    const firstId = await feed.getByRole('article').first().getAttribute('data-id');
    started = Date.now();
    await tab.click();
    await until(async () => (await totalShown(page)) === wanted.total &&
      (await feed.getByRole('article').first().getAttribute('data-id')) !== firstId, 10000, 10);
    filters.push(Date.now() - started);
    check(await totalShown(page) === wanted.total,
      `20 000 posts, category "${key}": shown ${await totalShown(page)}, state ${wanted.total}`);
  }
  log(`20000 posts: navigation to the first page of posts ${firstPage} ms (the state route's first ` +
    `answer took ${answered} ms of it); a category filter to updated results ${filters.join(' / ')} ms`);

  // Paging deep into the archive keeps the page responsive: five more pages, one after another.
  for (let page_ = 0; page_ < 5; page_ += 1) {
    const shown = await feed.getByRole('article').count();
    await page.getByRole('button', { name: '加载更多' }).scrollIntoViewIfNeeded();
    await until(async () => (await feed.getByRole('article').count()) > shown, 10000, 20);
  }
  check(await feed.getByRole('article').count() >= 180, 'paging through the large archive stalled');
  await shot(page, 'large');
  await accessibility(page, 'the timeline of 20 000 posts');
  await collectViolations(page);
  await page.close();
  await stop(server.child);
}

// ---- Run ----------------------------------------------------------------------------------------------

try {
  const scenarioFile = join(work, 'scenario.json');
  writeFileSync(scenarioFile, JSON.stringify(scenario));
  const fake = await startJsonLine(join(build, 'tools/fake_qzone/fake-qzone'), ['--scenario', scenarioFile],
    process.env);
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  await walk(fake.value);
  await large(fake.value);
} catch (error) {
  failures.push(`stopped early: ${error.stack || error}`);
} finally {
  if (context) await context.close().catch(() => {});
  for (const child of children) await stop(child);
  rmSync(work, { recursive: true, force: true });
}

for (const problem of problems) failures.push(problem);
if (failures.length > 0) {
  for (const failure of failures) console.error(`app_test: ${failure}`);
  process.exit(1);
}
log('ok');
