// The manual-operations page's banner of held deletions in a real browser
// against the real binary that run.sh starts: the list, and restore and
// release behind a typed confirmation. The held list and the two actions
// are answered by routes in the browser; everything else is the binary's.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumPath, envelope, failure, pageHelpers } from './support.mjs';

const BASE = process.env.E2E_BASE_URL;
const EMAIL = process.env.E2E_ADMIN_EMAIL;
const PASSWORD = process.env.E2E_ADMIN_PASSWORD;
const SHOTS = process.env.E2E_SCREENSHOT_DIR || mkdtempSync(join(tmpdir(), 'lorvane-shots-'));
const XSS = '<img src=x onerror=alert(1)>.md';

let browser;
let page;
const { openPage, toastSeen, modal } = pageHelpers(() => page, EMAIL, PASSWORD);
let dialogs;

before(async () => {
  assert.ok(BASE && EMAIL && PASSWORD, 'run through tests/e2e/run.sh');
  browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
});

after(async () => {
  if (browser) await browser.close();
  console.log(`screenshots: ${SHOTS}`);
});

beforeEach(async () => {
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1400, height: 1000 } });
  page = await context.newPage();
  page.setDefaultTimeout(10000);
  dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.type()); d.dismiss(); });
  await page.goto(BASE + '/');
});

afterEach(async () => {
  assert.deepEqual(dialogs, []);
  assert.equal(await page.locator('.page-content img, #modalContainer img').count(), 0);
  await page.context().close();
});

// A held list served by the browser: held paths, the bodies the two
// actions received, and what each action answers.
function heldRoutes(paths) {
  const state = { held: [...paths], bodies: { restore: [], release: [] }, fail: {} };
  page.route('**/api/v1/ops/held-deletions', (route) => route.fulfill(envelope({
    items: state.held.map((p, i) => ({
      rel_path: p, registered_at: '2025-03-01T08:05:0' + (i % 10) + 'Z', device: 'AAAAAAA-BBBBBBB', last_commit_by: 'amy',
    })),
    total: state.held.length,
  })));
  for (const kind of ['restore', 'release']) {
    page.route('**/api/v1/ops/held-deletions/' + kind, (route) => {
      const body = JSON.parse(route.request().postData() || '{}');
      state.bodies[kind].push(body);
      if (state.fail[kind]) return route.fulfill(failure(state.fail[kind], 409));
      const chosen = body.paths && body.paths.length ? body.paths : [...state.held];
      state.held = state.held.filter((p) => !chosen.includes(p));
      return route.fulfill(envelope({ [kind === 'restore' ? 'restored' : 'released']: chosen.length, failed: [], remaining: state.held.length }));
    });
  }
  return state;
}

async function typedConfirm(word) {
  const m = await modal();
  await m.locator('input[name="confirm_word"]').fill(word);
  await m.locator('.modal-footer button.danger').click();
}

test('held deletions: banner, restore of the chosen paths and release of the rest', async () => {
  const state = heldRoutes(['docs/a.md', 'docs/b.md', XSS]);
  await openPage('assetops');
  const banner = page.locator('#opsHeldBanner');
  await banner.waitFor();
  assert.match(await banner.textContent(), /删除保护：3 个文件的删除已暂缓/);
  assert.equal(await banner.locator('tbody tr').count(), 3);
  assert.ok((await banner.textContent()).includes(XSS), 'outside text is shown as text');
  await page.screenshot({ path: join(SHOTS, 'held-banner.png'), fullPage: true });

  // A wrong word sends nothing and keeps the dialog open.
  await banner.locator('input.held-pick[value="docs/b.md"]').check();
  await banner.locator('button', { hasText: '恢复' }).first().click();
  await typedConfirm('恢复');
  await toastSeen('恢复删除', 'warning');
  assert.equal(state.bodies.restore.length, 0);
  await (await modal()).locator('input[name="confirm_word"]').fill('恢复删除');
  await (await modal()).locator('.modal-footer button.danger').click();
  await toastSeen('已恢复 1 个', 'success');
  assert.deepEqual(state.bodies.restore, [{ paths: ['docs/b.md'] }]);
  await page.waitForFunction(() => document.querySelectorAll('#opsHeldBanner tbody tr').length === 2);

  // A refused release says why and leaves the list as it was.
  state.fail.release = '文档库不可用: /data/raw_docs（目录不存在）';
  await page.locator('#opsHeldBanner button', { hasText: '放行删除' }).click();
  await typedConfirm('放行删除');
  await toastSeen('放行失败：文档库不可用', 'error');
  assert.equal(await page.locator('#opsHeldBanner tbody tr').count(), 2);

  // Nothing chosen: the release covers every held path, then the banner goes.
  delete state.fail.release;
  await page.locator('#opsHeldBanner button', { hasText: '放行删除' }).click();
  await typedConfirm('放行删除');
  await toastSeen('已放行 2 个', 'success');
  assert.deepEqual(state.bodies.release.at(-1), { paths: [] });
  await page.locator('#opsHeldBanner').waitFor({ state: 'detached' });
  await page.locator('#opsFigures').waitFor();
});

test('held deletions: no banner while nothing is held', async () => {
  heldRoutes([]);
  await openPage('assetops');
  await page.locator('#opsFigures').waitFor();
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#opsHeldBanner').count(), 0);
});
