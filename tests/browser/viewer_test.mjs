// The offline viewer in a real browser: a generated archive is exported by `velmora export`, its
// 浏览.html opened from file:// in headless Chromium and walked by role and visible text: the
// month scrubber, the forgiving search (a word only comments hold, its count checked against
// data.json), the photo viewer, a failed photo's reason, 那年今日 under a fixed clock, no console
// error, policy violation or request outside the folder, and axe-core without serious or critical
// findings.
//
//   node tests/browser/viewer_test.mjs BUILD_DIR ARTIFACT_DIR
//
// With VELMORA_SCALE_EXPORT=<export folder> (e.g. an export of 100 000 posts) it also opens that
// export's viewer and prints the time to the first posts, of one search keystroke and of one month
// jump, and the tab's memory. These figures are reported, never checked.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { axeSource, chromium, harness } from './support.mjs';

const { build, artifacts, failures, check, log, step } = harness('viewer_test');

// The search form of a text, by the standard's own means rather than the page's: compatibility
// forms (full-width letters, the ideographic space) as their plain ones, lower case, white space
// and control characters as spaces.
function fold(text) {
  return text.normalize('NFKC').toLowerCase().replace(/[\s\u0000-\u001f\u007f-\u009f]/gu, ' ');
}

const name = (person) => (person && (person.nickname || person.uin)) || '空间好友';
// A comment's or reply's shown text, from its display tokens.
const shownText = (tokens) => (tokens || []).map((token) => (token.type === 'text' ? token.text
  : token.type === 'mention' ? `@${token.nickname || token.uin}` : '')).join('');

async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A page that records console errors, policy violations and requests outside `folder`.
async function watchedPage(context, folder, problems) {
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error' || /Content.Security.Policy/i.test(message.text())) {
      problems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
  const base = pathToFileURL(folder).href + '/';
  page.on('request', (request) => {
    if (!request.url().startsWith(base)) problems.push(`request outside the folder: ${request.url()}`);
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return { page, url: base + encodeURIComponent('浏览.html') };
}

async function afterwards(page, problems, view) {
  for (const violation of await page.evaluate(() => window.__violations)) {
    problems.push(`policy violation on ${view}: ${violation}`);
  }
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    // No preload: axe would read the style sheets by a request the page's policy refuses.
    const result = await window.axe.run(document, { resultTypes: ['violations'], preload: false });
    return result.violations
      .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
      .map((violation) => `${violation.id} (${violation.impact}): ${violation.nodes.slice(0, 3)
        .map((node) => node.target.join(' ')).join(', ')}`);
  });
  for (const violation of found) problems.push(`axe on ${view}: ${violation}`);
}

// The dates the export's page shows, post by post in data.json's order: [year, month, day] or
// null for a post without a time.
function pageDates(exportDir) {
  const html = readFileSync(join(exportDir, 'index.html'), 'utf8');
  const dates = [];
  for (const match of html.matchAll(/<article[^>]*>.*?<time>([^<]*)<\/time>/gs)) {
    const date = /(\d{4})年(\d{2})月(\d{2})日/.exec(match[1]);
    dates.push(date ? [Number(date[1]), Number(date[2]), Number(date[3])] : null);
  }
  return dates;
}

async function goToPage(page, number) {
  for (let at = 0; at < number; at += 1) await page.getByRole('button', { name: '下一页' }).click();
}

async function walk(work) {
  const exportDir = join(work, 'export');
  const root = join(work, 'root');
  const quiet = { stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 << 20 };
  execFileSync(join(resolve(build), 'tools/make_archive/velmora-make-archive'),
    ['--posts', '300', '--seed', '7', root], quiet);
  execFileSync(join(resolve(build), 'velmora'),
    ['export', '--data-dir', root, '--account', '10001', exportDir], quiet);
  const data = JSON.parse(readFileSync(join(exportDir, 'data.json'), 'utf8'));
  const report = JSON.parse(readFileSync(join(exportDir, 'report.json'), 'utf8'));
  const dates = pageDates(exportDir);
  check(dates.length === data.posts.length, `dates: ${dates.length}, posts: ${data.posts.length}`);
  check(report.length > 0 && data.posts.some((post) => post.comments.length > 0),
    'the archive lacks failed photos or comments');

  const browser = await launch();
  const problems = [];
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const { page, url } = await watchedPage(context, exportDir, problems);
    await page.goto(url, { waitUntil: 'load' });
    const articles = page.locator('article');
    await articles.first().waitFor();
    check(await articles.count() === 20, `first page shows ${await articles.count()} posts`);
    check(await page.getByRole('tab', { name: `全部 ${data.posts.length}` }).count() === 1, 'tab 全部');
    for (const [key, label] of [['posts', '我的说说'], ['interactions', '与他人互动']]) {
      const count = data.posts.filter((post) => post.category === key).length;
      check(await page.getByRole('tab', { name: `${label} ${count}` }).count() === 1, `tab ${label} ${count}`);
    }
    await page.screenshot({ path: join(artifacts, 'viewer.png') });

    // The scrubber: a month that is not on the first page shows its posts from its first on.
    const months = new Map();
    dates.forEach((date, at) => {
      if (!date) return;
      const key = `${date[0]}年${date[1]}月`;
      if (!months.has(key)) months.set(key, { year: date[0], first: at, count: 0 });
      months.get(key).count += 1;
    });
    // (Not the first page's year: its months are open already.)
    const [month, wanted] = [...months].find(([, entry]) => entry.first >= 40 && entry.count >= 2
      && entry.year !== dates[0]?.[0]);
    // By keyboard: the year opens its months and keeps the focus.
    const year = page.getByRole('button', { name: new RegExp(`^${wanted.year}年 · `) });
    await year.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction((text) => document.activeElement?.textContent.startsWith(text)
      && document.activeElement.getAttribute('aria-expanded') === 'true', `${wanted.year}年 · `);
    await page.getByRole('button', { name: `${month}，${wanted.count} 条` }).click();
    const heading = page.getByRole('heading', { name: month, level: 2 });
    await heading.waitFor();
    const shownDates = await page.locator('article time').allTextContents();
    const expectedDates = dates.slice(wanted.first, wanted.first + Math.min(wanted.count, 20));
    check(expectedDates.every((date, at) => shownDates[at] && shownDates[at].startsWith(
      `${date[0]}年${String(date[1]).padStart(2, '0')}月${String(date[2]).padStart(2, '0')}日`)),
    `month ${month}: shows ${shownDates.slice(0, 3)}`);
    check(await page.locator('h2.month-heading').first().textContent() === month,
      `the page does not start with ${month}`);

    // The search: a word that only comments hold, typed in full-width capitals where it has
    // Latin letters; the count agrees with data.json.
    const elsewhere = data.posts.map((post) => fold([post.content, name(post.author),
      ...post.likes.map(name), ...post.comments.flatMap((comment) => [name(comment),
        ...(comment.replies || []).map(name)])].join('\n')));
    const inComments = data.posts.map((post) => fold(post.comments.flatMap((comment) =>
      [shownText(comment.content_tokens), ...(comment.replies || []).map((reply) =>
        shownText(reply.content_tokens))]).join('\n')));
    const words = [...new Set(inComments.join(' ').split(/[\s，。！？、,.!?~～…：:；;（）()“”"@]+/u))]
      .filter((word) => word.length >= 2 && word.length <= 12 && elsewhere.every((text) => !text.includes(word)));
    check(words.length > 0, 'no word is found in comments only');
    const word = words.find((candidate) => /[a-z]/.test(candidate)) || words[0];
    const expected = inComments.filter((text) => text.includes(word)).length;
    const typed = [...word].map((char) => (/[a-z]/.test(char)
      ? String.fromCodePoint(char.toUpperCase().codePointAt(0) + 0xFEE0) : char)).join('');
    const full = data.posts.map((post, at) => `${elsewhere[at]}\n${inComments[at]}`);
    const names = [...new Set(data.posts.filter((post, at) => inComments[at].includes(word))
      .flatMap((post) => post.comments.map(name)))].map(fold);
    const matching = (words) => full.filter((text) => words.every((one) => text.includes(one))).length;
    const other = names.find((candidate) => matching([word, candidate]) < expected) || names[0];
    const box = page.getByRole('searchbox', { name: '搜索' });
    // The comment word (count from the comments alone); with a name of some of its posts, parted
    // by an ideographic space (both required); Latin words in full-width capitals.
    for (const [query, count] of [[typed, expected], [`${typed}\u3000${other}`, matching([word, other])],
      ['ＧＯＯＤ　Day', matching(['good', 'day'])]]) {
      await box.fill(query);
      const shown = page.getByRole('status').filter({ hasText: '找到' });
      await page.getByText(`搜索“${fold(query)}”`).waitFor();
      check(await shown.textContent() === `找到 ${count} 条`, `search ${query}: ${await shown.textContent()}, ${count} expected`);
      if (query !== typed) continue;
      check(fold(await articles.first().textContent()).includes(word), `first result lacks ${word}`);
      const marks = (await articles.first().locator('mark').allTextContents()).map(fold);
      check(marks.includes(word), `first result marks ${marks.join(', ')}, not ${word}`);
      await page.screenshot({ path: join(artifacts, 'viewer-search.png') });
    }
    check(matching(['good', 'day']) > 0, 'no post says good day');
    await box.fill('');
    await page.getByText(`第 1–20 条，共 ${data.posts.length} 条`).waitFor();

    // The photo viewer: the first post of the page with two copied photos, then the next photo.
    const copied = new Set(data.media.filter((row) => row.local_path).map((row) => row.local_path));
    const withTwo = articles.filter({ has: page.getByRole('button', { name: /^查看照片 2\// }) }).first();
    await withTwo.getByRole('button', { name: /^查看照片 1\// }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const image = dialog.locator('#photo-image');
    const loaded = async () => image.evaluate((img) => (img.complete ? img.naturalWidth
      : new Promise((done) => { img.onload = () => done(img.naturalWidth); img.onerror = () => done(0); })));
    check(await loaded() > 0, 'the photo viewer shows no image');
    const first = await image.getAttribute('src');
    check(copied.has(first), `the viewer shows ${first}, not a copied photo`);
    await page.screenshot({ path: join(artifacts, 'viewer-photo.png') });
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((src) => document.getElementById('photo-image').getAttribute('src') !== src, first);
    check(await loaded() > 0 && copied.has(await image.getAttribute('src')), 'the next photo does not show');
    check((await dialog.getByText(/^2 \/ \d+$/).count()) === 1, 'the counter does not step to 2');
    await dialog.getByRole('button', { name: '放大' }).click();
    check(await dialog.getByRole('button', { name: '缩小' }).getAttribute('aria-pressed') === 'true', 'zoom');
    await afterwards(page, problems, 'the photo viewer');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });

    // A failed photo shows its reason.
    const postOf = new Map(data.media.map((row) => [row.id, row.post_id]));
    const positions = new Map(data.posts.map((post, at) => [post.id, at]));
    const failed = report.map((row) => ({ ...row, at: positions.get(postOf.get(row.media_id)) }))
      .sort((a, b) => a.at - b.at)[0];
    await goToPage(page, Math.floor(failed.at / 20));
    check(await page.getByText(`（${failed.reason}）`).count() > 0, `the reason ${failed.reason} is not shown`);
    await page.getByText(`（${failed.reason}）`).first().scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(artifacts, 'viewer-failed.png') });
    await afterwards(page, problems, 'the timeline');
    await page.close();

    // 那年今日 under a fixed clock: a day of several years, opened in the latest of them half an
    // hour after midnight in Shanghai (still the day before in UTC), shows exactly that day's posts
    // of the earlier years.
    const days = new Map();
    dates.forEach((date, at) => {
      if (!date) return;
      const key = `${date[1]}-${date[2]}`;
      if (!days.has(key)) days.set(key, []);
      days.get(key).push({ at, year: date[0] });
    });
    const [day, posts] = [...days].map(([key, list]) => [key, list])
      .find(([, list]) => new Set(list.map((post) => post.year)).size >= 3);
    const latest = Math.max(...posts.map((post) => post.year));
    const earlier = posts.filter((post) => post.year < latest);
    const [m, d] = day.split('-').map(Number);
    const second = await watchedPage(context, exportDir, problems);
    const clockAt = `${latest}-${String(m).padStart(2, '0')}-${String(d).padStart(2, '0')}T00:30:00+08:00`;
    await second.page.clock.setFixedTime(new Date(clockAt));
    await second.page.goto(second.url, { waitUntil: 'load' });
    await second.page.locator('article').first().waitFor();
    await second.page.getByRole('tab', { name: `那年今日 ${earlier.length}` }).click();
    await second.page.getByText(`共 ${earlier.length} 条`, { exact: false }).first().waitFor();
    const todayDates = await second.page.locator('article time').allTextContents();
    const want = earlier.slice(0, 20).map((post) => dates[post.at])
      .map((date) => `${date[0]}年${String(date[1]).padStart(2, '0')}月${String(date[2]).padStart(2, '0')}日`);
    check(todayDates.length === want.length && want.every((date, at) => todayDates[at].startsWith(date)),
      `那年今日 ${clockAt}: ${todayDates.join(', ')}; expected ${want.join(', ')}`);
    await second.page.screenshot({ path: join(artifacts, 'viewer-today.png') });
    await afterwards(second.page, problems, '那年今日');
  } finally {
    await browser.close();
  }
  for (const problem of problems) check(false, problem);
}

// The figures at scale, printed.
async function scale(folder, work) {
  const browser = await launch();
  try {
    const problems = [];
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const { page, url } = await watchedPage(context, folder, problems);
    const opened = Date.now();
    await page.goto(url);
    await page.locator('article').first().waitFor({ timeout: 120000 });
    const firstPosts = Date.now() - opened;

    // A keystroke is done when the page shows its results (the status names the search).
    const box = page.getByRole('searchbox', { name: '搜索' });
    const shows = (text) => page.waitForFunction((words) =>
      document.getElementById('status').textContent.includes(`搜索“${words}”`), text);
    let started = Date.now();
    await box.focus();
    await box.pressSequentially('火');
    await shows('火');
    const firstKey = Date.now() - started;
    started = Date.now();
    await box.pressSequentially('锅');
    await shows('火锅');
    const nextKey = Date.now() - started;
    const found = await page.locator('#search-count').textContent();
    await box.fill('');
    await page.waitForFunction(() => document.getElementById('search-count').textContent === '');

    const months = page.locator('button.month');
    const year = page.locator('button.year').nth(3);
    await year.click();
    await page.locator('article').first().waitFor();
    const target = page.locator(`#months-${await year.getAttribute('data-year')} button.month`).last();
    const label = (await target.getAttribute('aria-label')).split('，')[0];
    started = Date.now();
    await target.click();
    await page.waitForFunction((text) => document.querySelector('h2.month-heading')?.textContent === text, label);
    const jump = Date.now() - started;

    const session = await context.newCDPSession(page);
    await session.send('Performance.enable');
    const metrics = Object.fromEntries((await session.send('Performance.getMetrics')).metrics
      .map((metric) => [metric.name, metric.value]));
    const rss = await rendererMemory(browser);
    console.log(`viewer at scale (${folder}): first posts ${firstPosts} ms (aim 2000), first search ` +
      `keystroke ${firstKey} ms (search texts read), next keystroke ${nextKey} ms (aim 300; ${found}), month ` +
      `jump ${jump} ms (aim 300), JS heap ${(metrics.JSHeapUsedSize / 1048576).toFixed(1)} MB, ` +
      `DOM nodes ${metrics.Nodes}, renderer memory ${rss} (aim 500 MB), ${await months.count()} months shown`);
    for (const problem of problems) check(false, `at scale: ${problem}`);
  } finally {
    await browser.close();
  }
}

// The memory of the tab: the largest renderer process of the browser (the others hold blank
// pages), resident and private (anonymous and shared-memory pages), from /proc.
async function rendererMemory(browser) {
  const session = await browser.newBrowserCDPSession();
  const { processInfo } = await session.send('SystemInfo.getProcessInfo');
  let most = { resident: 0, own: 0 };
  for (const process of processInfo.filter((entry) => entry.type === 'renderer')) {
    try {
      const status = readFileSync(`/proc/${process.id}/status`, 'utf8');
      const field = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status)[1]) / 1024;
      const resident = field('VmRSS');
      if (resident > most.resident) most = { resident, own: field('RssAnon') + field('RssShmem') };
    } catch {
      // a process that ended meanwhile
    }
  }
  return `${most.resident.toFixed(0)} MB resident, ${most.own.toFixed(0)} MB private`;
}

const work = mkdtempSync(join(tmpdir(), 'velmora-viewer-'));
try {
  await walk(work);
  const folder = process.env.VELMORA_SCALE_EXPORT;
  if (folder) {
    if (existsSync(join(folder, '浏览.html'))) await scale(folder, join(work, 'scale'));
    else check(false, `VELMORA_SCALE_EXPORT: no 浏览.html in ${folder}`);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

if (failures.length > 0) {
  for (const failure of failures) console.error(`viewer_test: ${failure}`);
  process.exit(1);
}
console.log('viewer_test: ok');
