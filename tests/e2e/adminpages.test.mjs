// The alerts, maintenance-log and settings pages and the engine operations of
// the manual-operations page in a real browser, against the real binary and
// the engine doubles that run.sh starts. Alerts and maintenance logs are put
// into the record store through its REST API behind "/rb"; answers the
// backend cannot give on demand (a failing call, a long run's progress, the
// Syncthing check of the settings) are routed in the browser. Screenshots go to E2E_SCREENSHOT_DIR or a fresh
// temp folder.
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
const XSS = '<img src=x onerror=alert(1)>';
// A folder of its own: a retried alert leaves a ledger tombstone for its path,
// which the other browser tests' library files must not meet.
const ALERT_DIR = 'alerts-e2e/';
const XSS_PATH = ALERT_DIR + XSS + '.md';

let browser;
let page;
const { openPage, toastSeen, clearToasts, modal } = pageHelpers(() => page, EMAIL, PASSWORD);
let dialogs; // every browser dialog seen: {type, message}
let confirmAnswers; // answers for the next confirm dialogs; none left: dismiss
let pageErrors; // uncaught script errors of the console

before(async () => {
  assert.ok(BASE && EMAIL && PASSWORD, 'run through tests/e2e/run.sh');
  browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
});

after(async () => {
  if (browser) await browser.close();
  await forgetAlertPaths();
  console.log(`screenshots: ${SHOTS}`);
});

beforeEach(async () => {
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1400, height: 1000 } });
  page = await context.newPage();
  page.setDefaultTimeout(15000);
  dialogs = [];
  confirmAnswers = [];
  pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.on('dialog', (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && confirmAnswers.shift()) d.accept();
    else d.dismiss();
  });
  // Any script that outside text managed to start would call alert().
  await page.addInitScript(() => { window.__xss = 0; window.alert = () => { window.__xss++; }; });
  await page.goto(BASE + '/');
});

afterEach(async () => {
  // Outside text never ran as markup: no alert() and no injected image.
  assert.deepEqual(dialogs.filter((d) => d.type === 'alert'), []);
  assert.deepEqual(pageErrors, []);
  assert.equal(await page.evaluate(() => window.__xss), 0);
  assert.equal(await page.locator('.page-content img, #modalContainer img, #toastContainer img').count(), 0);
  await page.context().close();
});

// ---- Backend helpers (outside the browser) ----

async function api(method, path, body) {
  const login = await fetch(BASE + '/api/v1/auth/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: EMAIL, password: PASSWORD }),
  }).then((r) => r.json());
  const resp = await fetch(BASE + '/api/v1' + path, {
    method, headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + login.data.token },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return resp.json();
}

async function rbToken() {
  const auth = await fetch(BASE + '/rb/api/collections/_superusers/auth-with-password', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ identity: EMAIL, password: PASSWORD }),
  }).then((r) => r.json());
  assert.ok(auth.token, 'superuser sign-in');
  return auth.token;
}

// rbCreate writes one record through the record store's REST API.
async function rbCreate(collection, record) {
  const resp = await fetch(BASE + `/rb/api/collections/${collection}/records`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: await rbToken() },
    body: JSON.stringify(record),
  });
  const json = await resp.json();
  assert.equal(resp.status, 200, JSON.stringify(json));
  return json;
}

// forgetAlertPaths removes the ledger records and sync events that the
// retried alerts left for their (absent) files, so that the other browser
// tests find only their own library in the ledger and the file flow.
async function forgetAlertPaths() {
  const token = await rbToken();
  for (const collection of ['file_sync_map', 'kb_sync_events']) {
    const url = BASE + `/rb/api/collections/${collection}/records?perPage=500`;
    const list = await fetch(url, { headers: { Authorization: token } }).then((r) => r.json());
    for (const rec of list.items || []) {
      if (!String(rec.rel_path || '').startsWith(ALERT_DIR)) continue;
      await fetch(BASE + `/rb/api/collections/${collection}/records/${rec.id}`, { method: 'DELETE', headers: { Authorization: token } });
    }
  }
}

function storeTime(msAgo) {
  return new Date(Date.now() - msAgo).toISOString().replace('T', ' ');
}

async function seedAlert(relPath, engine, extra) {
  return rbCreate('audit_alerts', Object.assign({
    rel_path: relPath, target_engine: engine, alert_type: 'api_break', severity: 'warning',
    error_detail: 'upload failed', is_resolved: false, retry_count: 0, alert_at: storeTime(60000),
  }, extra));
}

// ---- Browser helpers ----

async function modalButton(label) {
  await (await modal()).locator('.modal-footer button', { hasText: label }).click();
}

// A load that fails, by an error answer, a dropped connection or a time-out,
// shows the error in the page and the page works again once the backend answers.
async function checkLoadErrors(pageKey, routeGlob, readySelector) {
  for (const [how, fulfil, text] of [
    ['500', (route) => route.fulfill(failure('后端不可用')), '加载失败：后端不可用'],
    ['dropped', (route) => route.abort('connectionreset'), '加载失败：'],
    ['timed out', (route) => route.abort('timedout'), '加载失败：'],
  ]) {
    await page.route(routeGlob, fulfil);
    await page.click('.nav-item[data-page="dashboard"]');
    await page.click(`.nav-item[data-page="${pageKey}"]`);
    await page.locator(`#${pageKey}Content .panel-error`, { hasText: text }).waitFor();
    await page.unroute(routeGlob);
    await clearToasts();
    await page.click(`#${pageKey}Page .page-actions button:has-text("刷新")`);
    await page.locator(readySelector).first().waitFor();
    assert.equal(await page.locator(`#${pageKey}Content .panel-error`).count(), 0, how);
  }
}

// ---- Alerts ----

test('alerts: empty list, then rows with markup names shown as text, and each row action', async () => {
  await api('PUT', '/alerts/ignore-all');
  await openPage('alerts');
  await page.locator('#alertsContent .panel-empty', { hasText: '暂无告警' }).waitFor();
  assert.ok(await page.locator('#alertBadge').isHidden());
  const header = await page.locator('#alertsPage .page-actions').textContent();
  for (const t of ['刷新', '忽略全部', '一键重试同步失败']) assert.ok(header.includes(t), t);

  const longDetail = 'Error: ' + XSS + ' '.repeat(3) + 'x'.repeat(400);
  await seedAlert(XSS_PATH, 'owui', { severity: 'critical', error_detail: longDetail, alert_at: storeTime(1000) });
  await seedAlert('alerts-e2e/b.md', 'lightrag', { alert_at: storeTime(2000) });
  await seedAlert('alerts-e2e/c.md', 'system', { alert_at: storeTime(3000), severity: '' });
  // A heartbeat alert of the health prober: no path, JSON with escapes.
  await seedAlert('', 'system', {
    alert_at: storeTime(4000), error_detail: '服务 ollama 心跳连续失败 3 次: {"detail":"\\u6a21\\u62df\\u5931\\u8d25"}',
  });
  await page.click('#alertsPage .page-actions button:has-text("刷新")');
  const rows = page.locator('#alertsTable tbody tr');
  await page.waitForFunction(() => document.querySelectorAll('#alertsTable tbody tr').length === 4);
  const heartbeat = rows.nth(3);
  assert.equal(await heartbeat.locator('button', { hasText: '重试' }).count(), 0, 'no retry on a heartbeat alert');
  assert.equal(await heartbeat.locator('button', { hasText: '解决' }).count(), 1);
  const heartbeatText = await heartbeat.locator('td').nth(4).textContent();
  assert.ok(heartbeatText.includes('模拟失败'), heartbeatText);
  assert.ok(!heartbeatText.includes('\\u6a21'), 'escapes are decoded: ' + heartbeatText);
  assert.deepEqual(await page.locator('#alertsTable thead th').allTextContents(), ['时间', '级别', '目标', '路径', '详情', '操作']);
  const first = rows.nth(0);
  assert.equal(await first.locator('td').nth(3).textContent(), XSS_PATH);
  assert.equal(await first.locator('td').nth(2).textContent(), 'Open WebUI');
  assert.equal(await rows.nth(2).locator('td').nth(2).textContent(), '系统');
  const lines = await first.locator('td').nth(2).evaluate((td) => {
    const range = document.createRange();
    range.selectNodeContents(td);
    return new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size;
  });
  assert.equal(lines, 1, 'the target column does not wrap');
  assert.equal(await first.locator('.badge').textContent(), '严重');
  assert.equal(await first.locator('td').nth(4).getAttribute('title'), longDetail);
  assert.equal(await first.locator('td .machine-summary').evaluate((e) => getComputedStyle(e).webkitLineClamp), '3',
    'long details are clamped');
  assert.match(await first.locator('td').nth(0).getAttribute('title'), /\d{2}:\d{2}:\d{2}/);
  assert.equal(await rows.nth(2).locator('.badge').textContent(), '警告', 'severity defaults to warning');
  await page.locator('#alertBadge', { hasText: '4' }).waitFor();
  await page.screenshot({ path: join(SHOTS, 'alerts.png'), fullPage: true });

  // Retry sends target both and keeps the alert; resolve and ignore remove it.
  const retried = page.waitForRequest((r) => r.method() === 'POST' && /\/alerts\/[^/]+\/retry$/.test(r.url()));
  await first.locator('button', { hasText: '重试' }).click();
  assert.deepEqual((await retried).postDataJSON(), { target: 'both' });
  await page.locator('#toastContainer .toast', { hasText: /已触发重试|已记录重试/ }).first().waitFor();
  const detail = await api('GET', '/alerts?page=1&perPage=100');
  assert.equal(detail.data.items.find((a) => a.rel_path === XSS_PATH).retry_count, 1);
  // The row shows what the retry changed.
  await rows.nth(0).locator('.alert-change', { hasText: '已重试 1 次' }).waitFor();

  await clearToasts();
  const resolved = page.waitForResponse((r) => r.request().method() === 'PUT' && /\/resolve$/.test(r.url()));
  await page.locator('#alertsTable tr', { hasText: 'alerts-e2e/b.md' }).locator('button', { hasText: '解决' }).click();
  const answer = await (await resolved).json();
  assert.equal(answer.code, 200, JSON.stringify(answer));
  await toastSeen('已标记解决', 'success');
  await page.waitForFunction(() => document.querySelectorAll('#alertsTable tbody tr').length === 3);
  await page.locator('#alertsTable tr', { hasText: 'alerts-e2e/c.md' }).locator('button', { hasText: '忽略' }).click();
  await toastSeen('已忽略', 'success');
  await page.waitForFunction(() => document.querySelectorAll('#alertsTable tbody tr').length === 2);
  await page.locator('#alertBadge', { hasText: '2' }).waitFor();
  assert.equal(dialogs.length, 0, 'row actions ask nothing');
});

test('alerts: bulk retry of sync failures and ignore-all, with their modals and empty answers', async () => {
  await api('PUT', '/alerts/ignore-all');
  await seedAlert('alerts-e2e/d.md', 'owui');
  await seedAlert('alerts-e2e/d.md', 'owui');
  await seedAlert('alerts-e2e/e.md', 'lightrag');
  await openPage('alerts');
  await page.waitForFunction(() => document.querySelectorAll('#alertsTable tbody tr').length === 3);

  // Cancel sends nothing.
  let bulk = 0;
  page.on('request', (r) => { if (/retry-sync-failures|ignore-all/.test(r.url())) bulk++; });
  await page.click('#alertsPage .page-actions button:has-text("一键重试同步失败")');
  let m = await modal();
  assert.equal(await m.locator('.modal-title').textContent(), '一键重试同步失败');
  assert.ok((await m.textContent()).includes('将把所有未解决的 OWUI / LightRAG 文件同步失败告警标记为已解决，并重新入队同步。是否继续？'));
  await modalButton('取消');
  assert.equal(bulk, 0);

  // Three alerts resolved; the same path and engine twice is enqueued once
  // (the LightRAG alert has no ledger record to mark, so it adds nothing).
  await page.click('#alertsPage .page-actions button:has-text("一键重试同步失败")');
  const answered = page.waitForResponse((r) => r.url().endsWith('/alerts/retry-sync-failures'));
  await modalButton('确认重试');
  assert.deepEqual((await (await answered).json()).data, { resolved: 3, enqueued: 1, total: 3 });
  await toastSeen('已处理 3 条告警，入队 1 个同步任务', 'success');
  await page.locator('#alertsContent .panel-empty', { hasText: '暂无告警' }).waitFor();
  await page.click('#alertsPage .page-actions button:has-text("一键重试同步失败")');
  await modalButton('确认重试');
  await toastSeen('当前没有待处理的同步失败告警');

  await seedAlert('alerts-e2e/f.md', 'system');
  await seedAlert('alerts-e2e/g.md', 'owui');
  await clearToasts();
  await page.click('#alertsPage .page-actions button:has-text("刷新")');
  await page.waitForFunction(() => document.querySelectorAll('#alertsTable tbody tr').length === 2);
  await page.click('#alertsPage .page-actions button:has-text("忽略全部")');
  m = await modal();
  assert.equal(await m.locator('.modal-title').textContent(), '忽略全部告警');
  assert.ok((await m.textContent()).includes('将把当前所有未解决的异常告警标记为已忽略。是否继续？'));
  await modalButton('确认忽略');
  await toastSeen('已忽略 2 条告警', 'success');
  await page.locator('#alertsContent .panel-empty').waitFor();
  assert.ok(await page.locator('#alertBadge').isHidden());
  await page.click('#alertsPage .page-actions button:has-text("忽略全部")');
  await modalButton('确认忽略');
  await toastSeen('当前没有未解决告警');

  // A failing bulk call says so and leaves the page as it was.
  await page.route('**/api/v1/alerts/ignore-all', (route) => route.fulfill(failure('存储忙')));
  await page.click('#alertsPage .page-actions button:has-text("忽略全部")');
  await modalButton('确认忽略');
  await toastSeen('存储忙', 'error');
  await page.locator('#alertsContent .panel-empty').waitFor();
});

test('alerts: a failing, dropped or timed-out list call shows the error and the page recovers', async () => {
  await openPage('alerts');
  await page.locator('#alertsContent .panel-empty, #alertsTable').first().waitFor();
  await checkLoadErrors('alerts', '**/api/v1/alerts?*', '#alertsContent .panel-empty, #alertsTable');
});

// ---- Maintenance log ----

test('maintenance: empty state, log rows with labels and detail, and the three triggers', async () => {
  await openPage('maintenance');
  await page.locator('#maintenanceContent .trigger-row').waitFor();
  const triggers = await page.locator('#maintenanceContent .trigger-row button').allTextContents();
  assert.deepEqual(triggers, ['触发天级对账', '触发天级社区重建', '触发月级全量重建']);
  await page.locator('#maintenanceContent .panel-empty', { hasText: '暂无记录' }).waitFor();

  await rbCreate('maintenance_logs', {
    job_type: 'daily_audit', total_span_sec: 42, owui_status: 'success', lr_status: '',
    owui_start_at: storeTime(60000), detail_json: { note: XSS },
  });
  await page.click('#maintenancePage .page-actions button:has-text("刷新")');
  const row = page.locator('#maintenanceTable tbody tr', { hasText: '天级对账' }).first();
  await row.waitFor();
  assert.deepEqual(await page.locator('#maintenanceTable thead th').allTextContents(), ['任务', 'OWUI', 'LR', '耗时', '开始时间', '操作']);
  assert.equal(await row.locator('td').first().getAttribute('title'), 'daily_audit');
  assert.deepEqual(await row.locator('.badge').allTextContents(), ['成功', '运行中']);
  assert.equal(await row.locator('td').nth(3).textContent(), '42s');
  assert.notEqual(await row.locator('td').nth(4).textContent(), '-');
  await page.screenshot({ path: join(SHOTS, 'maintenance.png'), fullPage: true });

  await row.locator('button', { hasText: '详情' }).click();
  const m = await modal();
  assert.equal(await m.locator('.modal-title').textContent(), '维保详情 · 天级对账');
  const shown = JSON.parse(await m.locator('pre').textContent());
  assert.equal(shown.job_type, '天级对账 (daily_audit)');
  assert.equal(shown.detail_json.note, XSS);
  await page.keyboard.press('Escape');

  // Each trigger posts its job type without asking, toasts and reloads. Only
  // the community rebuild runs for real: the audit and the monthly rebuild
  // would change the ledger under the tests that follow.
  for (const [label, job] of [['触发天级对账', 'daily_audit'], ['触发天级社区重建', 'daily_graph'], ['触发月级全量重建', 'monthly_rebuild']]) {
    await page.unroute('**/api/v1/maintenance/trigger');
    if (job !== 'daily_graph') {
      await page.route('**/api/v1/maintenance/trigger', (route) => route.fulfill(envelope({ job_type: job, status: 'triggered' })));
    }
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/v1/maintenance/trigger'));
    const reloaded = page.waitForRequest((r) => r.url().includes('/api/v1/maintenance?page=1&perPage=100'));
    await page.click(`#maintenanceContent button:has-text("${label}")`);
    assert.deepEqual((await sent).postDataJSON(), { job_type: job });
    await reloaded;
    await toastSeen('任务已触发', 'success');
    await clearToasts();
  }
  assert.equal(dialogs.length, 0);
  // The real community rebuild leaves its own log row.
  await page.click('#maintenancePage .page-actions button:has-text("刷新")');
  await page.locator('#maintenanceTable tbody tr', { hasText: '天级社区重建' }).first().waitFor();
});

test('maintenance: a running job shows its progress, polling stops when the page is left', async () => {
  let runs = [{ name: 'daily_audit', label: '天级对账', done: 2, total: 8, started_at: new Date().toISOString() }];
  let polls = 0;
  await page.route('**/api/v1/ops/progress', (route) => { polls++; route.fulfill(envelope({ runs })); });
  await page.route('**/api/v1/maintenance?*', (route) => route.fulfill(envelope({ page: 1, perPage: 100, totalItems: 0, totalPages: 1, items: [] })));
  await openPage('maintenance');
  const bar = page.locator('#maintenanceProgress .progress-run[data-run="daily_audit"]');
  await bar.waitFor();
  assert.equal(await bar.locator('.progress-count').textContent(), '2 / 8');
  assert.equal(await bar.locator('.progress-fill').getAttribute('style'), 'width:25%');
  runs = [Object.assign({}, runs[0], { done: 6 })];
  await page.locator('#maintenanceProgress .progress-count', { hasText: '6 / 8' }).waitFor();
  await page.screenshot({ path: join(SHOTS, 'maintenance-progress.png') });
  runs = [];
  await page.locator('#maintenanceProgress').waitFor({ state: 'hidden' });
  // The end of the run reloads the list; then nothing is polled any more.
  await new Promise((r) => setTimeout(r, 2500));
  const settled = polls;
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(polls, settled, 'no polling without a run');

  runs = [{ name: 'monthly_rebuild', label: '月级全量重建', done: 0, total: 0, started_at: '' }];
  await page.click('#maintenancePage .page-actions button:has-text("刷新")');
  await page.locator('#maintenanceProgress .progress-count', { hasText: '0 / ?' }).waitFor();
  assert.match(await page.locator('#maintenanceProgress .progress-fill').getAttribute('class'), /indeterminate/);
  await page.click('.nav-item[data-page="settings"]');
  await new Promise((r) => setTimeout(r, 300));
  const left = polls;
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(polls, left, 'leaving the page stops the polling');
});

test('maintenance: a failing, dropped or timed-out list call shows the error and the page recovers', async () => {
  await openPage('maintenance');
  await page.locator('#maintenanceContent .trigger-row').waitFor();
  await checkLoadErrors('maintenance', '**/api/v1/maintenance?*', '#maintenanceContent .trigger-row');
});

// ---- Settings ----

test('settings: labels for every setting, one apply tag, checks beside the field, only changed values sent', async () => {
  // A value that is markup: stored outside the catalog, so shown under "路径与服务".
  assert.equal((await api('PUT', '/settings/e2e_note', { config_value: XSS })).code, 200);
  await openPage('settings');
  await page.locator('#settingsContent .settings-group').first().waitFor();
  assert.ok(await page.locator('#settingsSaveBtn').isVisible());
  assert.equal(await page.getAttribute('#settingsSaveBtn', 'title'), '保存全部配置');
  assert.deepEqual(await page.locator('#settingsContent .settings-group > .card-title').allTextContents(),
    ['路径与服务', '同步与调度', '定时任务', '文件过滤']);
  const item = (key) => page.locator(`#settingsContent .setting-item[data-key="${key}"]`);
  assert.equal(await item('owui_api_url').locator('.setting-label').textContent(), 'Open WebUI 地址');
  assert.equal(await item('git_debounce_sec').locator('.setting-label').textContent(), 'Git 实时消抖（已停用）');
  assert.equal(await item('server_port').locator('.setting-label').textContent(), '管理后台端口');
  assert.equal(await item('server_port').locator('.setting-key').textContent(), 'server_port');
  // Every catalog setting has a Chinese label; a key without one falls back to the key.
  const raw = await page.$$eval('#settingsContent .setting-item', (els) => els
    .filter((e) => e.querySelector('.setting-label').textContent === e.dataset.key).map((e) => e.dataset.key));
  assert.deepEqual(raw, ['e2e_note']);
  // Every input has a programmatic label.
  assert.equal(await page.$$eval('#settingsContent [data-setting-key]', (els) => els.filter((e) => !e.labels || !e.labels.length).length), 0);
  const owuiKey = item('owui_api_key');
  assert.equal(await owuiKey.locator('input').getAttribute('type'), 'password');
  assert.equal(await owuiKey.locator('input').inputValue(), '');
  assert.equal(await owuiKey.locator('input').getAttribute('placeholder'), '留空不修改；输入新值覆盖');
  assert.ok((await owuiKey.textContent()).includes('已配置'));
  const lrKey = item('lightrag_api_key');
  assert.equal(await lrKey.locator('input').getAttribute('placeholder'), '必填：粘贴 API Key');
  assert.ok((await lrKey.textContent()).includes('未配置'));
  assert.ok(!(await item('jwt_secret').locator('input').getAttribute('placeholder')).includes('API Key'));
  assert.ok((await item('log_level').textContent()).includes('即时生效'));
  assert.ok(!(await item('server_port').textContent()).includes('即时生效'));
  // One truth on when the library root applies.
  const root = await item('raw_docs_path').textContent();
  assert.ok(root.includes('需重启') && !root.includes('即时生效'), root);
  assert.equal(await item('file_ignore_list').locator('textarea').getAttribute('rows'), '8');
  assert.equal(await item('e2e_note').locator('input').inputValue(), XSS);
  assert.equal(await page.locator('#settingsContent [data-setting-key^="_"]').count(), 0);

  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT') puts.push(decodeURIComponent(r.url().split('/').pop())); });
  // Values their kind cannot take are marked beside the field and nothing is sent.
  for (const [key, value, mark] of [
    ['heartbeat_interval_sec', 'abc', '请输入整数'],
    ['git_commit_cron', 'every night', 'Cron 表达式需要 5 个字段'],
    ['daily_audit_cron', '0 25 * * *', 'Cron 第 2 个字段（时）无效'],
    ['owui_api_url', 'ftp://files', '地址须以 http:// 或 https:// 开头'],
  ]) {
    await item(key).locator('input').fill(value);
    await item(key).locator('.field-error', { hasText: mark }).waitFor();
  }
  await page.click('#settingsSaveBtn');
  await toastSeen('有 4 项输入有误', 'error');
  assert.deepEqual(puts, []);
  await page.screenshot({ path: join(SHOTS, 'settings-invalid.png') });

  // Fixed, and one more change: only the two changed values are sent; the
  // untouched Syncthing fields are not.
  await item('heartbeat_interval_sec').locator('input').fill('60');
  await item('git_commit_cron').locator('input').fill('0 0 * * *');
  await item('daily_audit_cron').locator('input').fill('0 2 * * *');
  await item('owui_api_url').locator('input').fill(process.env.E2E_OWUI_URL);
  assert.equal(await page.locator('#settingsContent .field-error:not([hidden])').count(), 0);
  await item('log_level').locator('input').fill('debug');
  await page.click('#settingsSaveBtn');
  await page.locator('#settingsBanner', { hasText: '保存成功：已更新 1 项' }).waitFor();
  assert.deepEqual(puts, ['log_level']);
  await toastSeen('保存成功：已更新 1 项', 'success');
  await page.waitForFunction(() => document.querySelector('.setting-item[data-key="log_level"] input').value === 'debug');
  const stored = await api('GET', '/settings');
  assert.equal(stored.data.find((s) => s.config_key === 'log_level').config_value, 'debug');

  // A refusal of the server is marked beside its field.
  await page.route('**/api/v1/settings/log_level', (route) => route.fulfill(failure('日志级别无效', 400)));
  await item('log_level').locator('input').fill('loud');
  await page.click('#settingsSaveBtn');
  await item('log_level').locator('.field-error', { hasText: '日志级别无效' }).waitFor();
  await toastSeen('保存失败：日志级别 — 日志级别无效', 'error');
  assert.match(await item('log_level').locator('input').getAttribute('class'), /invalid/);
  await page.unroute('**/api/v1/settings/log_level');
  assert.equal((await api('PUT', '/settings/log_level', { config_value: 'info' })).code, 200);
});

test('settings: empty, secrets-only and failing lists', async () => {
  let list = [];
  await page.route('**/api/v1/settings', (route) => route.fulfill(envelope(list)));
  await openPage('settings');
  await page.locator('#settingsContent .hint-card').waitFor();
  await page.click('#settingsSaveBtn');
  await toastSeen('暂无可保存的配置', 'warning');
  assert.equal(await page.locator('#settingsBanner').textContent(), '暂无可保存的配置项');

  // Only a configured secret left blank: nothing is sent.
  list = [{ id: '1', config_key: 'owui_api_key', config_value: '', category: 'path', description: '', is_sensitive: true, is_configured: true, hot_reload: true },
    { id: '2', config_key: '_marker', config_value: 'done', category: 'path', description: '', is_sensitive: false, is_configured: true, hot_reload: false }];
  let puts = 0;
  page.on('request', (r) => { if (r.method() === 'PUT') puts++; });
  await clearToasts();
  await page.click('.nav-item[data-page="alerts"]');
  await page.click('.nav-item[data-page="settings"]');
  await page.locator('#settingsContent [data-setting-key="owui_api_key"]').waitFor();
  assert.equal(await page.locator('#settingsContent [data-setting-key]').count(), 1, 'markers are not shown');
  await page.click('#settingsSaveBtn');
  await toastSeen('没有需要保存的变更（密钥留空已保留原值）', 'info');
  assert.equal(puts, 0);

  // A single failure names its setting in the toast.
  list = [{ id: '3', config_key: 'owui_api_url', config_value: 'http://x', category: 'path', description: 'd', is_sensitive: false, is_configured: true, hot_reload: true }];
  await page.route('**/api/v1/settings/owui_api_url', (route) => route.fulfill(failure('磁盘已满')));
  await page.click('.nav-item[data-page="alerts"]');
  await page.click('.nav-item[data-page="settings"]');
  await page.locator('#settingsContent [data-setting-key="owui_api_url"]').waitFor();
  await page.fill('#settingsContent [data-setting-key="owui_api_url"]', 'http://y');
  await page.click('#settingsSaveBtn');
  await toastSeen('保存失败：Open WebUI 地址 — 磁盘已满', 'error');
  assert.equal(await page.locator('#settingsBanner').innerText(), '保存失败 1 项：\nOpen WebUI 地址：磁盘已满');

  await page.unroute('**/api/v1/settings');
  await page.route('**/api/v1/settings', (route) => route.fulfill(failure('配置表损坏')));
  await page.click('.nav-item[data-page="alerts"]');
  await page.click('.nav-item[data-page="settings"]');
  await page.locator('#settingsContent .panel-error', { hasText: '加载失败：配置表损坏' }).waitFor();
  await page.click('.nav-item[data-page="alerts"]');
  await page.locator('#alertsContent .panel-empty, #alertsTable').first().waitFor();
});

// ---- Manual operations: the engines ----

test('assetops: the engine reconciles and diff syncs run against the doubles', async () => {
  await openPage('assetops');
  await page.locator('#opsFigures').waitFor();
  assert.ok((await page.locator('#opsOwuiCard').textContent()).includes('已配置'));
  assert.ok((await page.locator('#opsLrCard').textContent()).includes('API 已配置'));
  assert.ok((await page.locator('#opsLrCard').textContent()).includes(process.env.E2E_LIGHTRAG_URL));

  for (const [label, route, toastKind] of [
    ['执行同步目录', '/ops/owui/commit-full', 'success'],
    ['提交 OWUI 差异', '/ops/owui/commit-diff', 'success'],
  ]) {
    const sent = page.waitForResponse((r) => r.url().endsWith('/api/v1' + route));
    await page.click(`#opsOwuiCard button:text-is("${label}")`);
    const answer = await (await sent).json();
    assert.equal(answer.code, 200, JSON.stringify(answer));
    await page.waitForFunction(() => !document.querySelector('#opsOwuiResult').classList.contains('pending'));
    const text = await page.textContent('#opsOwuiResult');
    assert.ok(text.startsWith(answer.data.message || '完成'), text);
    assert.ok(text.includes('新增排队: ' + answer.data.queued_added), text);
    assert.ok(text.includes('跳过: ' + answer.data.skipped), text);
    await toastSeen(answer.data.message || 'OWUI 操作完成', toastKind);
    await clearToasts();
  }
  for (const label of ['执行全量对比并提交', '提交 LightRAG 差异']) {
    const sent = page.waitForResponse((r) => r.url().includes('/api/v1/ops/lightrag/'));
    await page.click(`#opsLrCard button:text-is("${label}")`);
    const answer = await (await sent).json();
    assert.equal(answer.code, 200, JSON.stringify(answer));
    await page.waitForFunction(() => !document.querySelector('#opsLrResult').classList.contains('pending'));
    const text = await page.textContent('#opsLrResult');
    assert.ok(text.includes('修改排队: ' + answer.data.queued_modified), text);
    assert.match(await page.getAttribute('#opsLrResult', 'class'), /\bdone\b/);
    await clearToasts();
  }
  await page.screenshot({ path: join(SHOTS, 'assetops-engines.png'), fullPage: true });

  // A refused operation shows its message.
  await page.route('**/api/v1/ops/lightrag/commit-diff', (route) => route.fulfill({
    status: 400, contentType: 'application/json',
    body: JSON.stringify({ code: 400, message: 'LightRAG 未配置：请在「系统配置」填写 lightrag_api_url', data: null }),
  }));
  await page.click('#opsLrCard button:text-is("提交 LightRAG 差异")');
  await page.waitForFunction(() => document.querySelector('#opsLrResult').textContent === '失败: LightRAG 未配置：请在「系统配置」填写 lightrag_api_url');
  await toastSeen('LightRAG 操作失败', 'error');
});

test('assetops: the directory sync needs the typed word, then starts in the background', async () => {
  await openPage('assetops');
  await page.locator('#opsFigures').waitFor();
  let clears = 0;
  page.on('request', (r) => { if (r.url().endsWith('/ops/owui/clear-all')) clears++; });

  await page.click('#opsOwuiCard button:text-is("同步目录")');
  let m = await modal();
  assert.equal(await m.locator('.modal-title').textContent(), 'OWUI 同步目录确认');
  assert.ok((await m.textContent()).includes('将按 Open WebUI「同步目录」语义重置目标知识库，清理底层残留文件，并把账本 OWUI 状态重置为待同步。磁盘 raw_docs 不会被删除。'));
  assert.equal(await m.locator('input').getAttribute('placeholder'), '同步目录');
  for (const typed of ['', '同步', '同步目录。', 'sync']) {
    await m.locator('input').fill(typed);
    await modalButton('确认同步目录');
    await toastSeen('请输入“同步目录”四个字后再执行', 'warning');
    await clearToasts();
    assert.equal(await page.locator('#modalContainer .modal').count(), 1, typed);
  }
  await modalButton('取消');
  assert.equal(await page.textContent('#opsOwuiResult'), '已取消');
  assert.match(await page.getAttribute('#opsOwuiResult', 'class'), /\berror\b/);
  assert.equal(clears, 0);

  await page.click('#opsOwuiCard button:text-is("同步目录")');
  m = await modal();
  await m.locator('input').fill('  同步目录  ');
  const sent = page.waitForResponse((r) => r.url().endsWith('/api/v1/ops/owui/clear-all'));
  await modalButton('确认同步目录');
  const answer = await (await sent).json();
  assert.equal(answer.code, 200, JSON.stringify(answer));
  assert.equal(await page.locator('#modalContainer .modal').count(), 0);
  await page.waitForFunction(() => /状态: 后台任务已启动，正在立即执行 reset、残留清理和文件上传。/.test(document.querySelector('#opsOwuiResult').textContent));
  assert.ok((await page.textContent('#opsOwuiResult')).startsWith(answer.data.message));
  await toastSeen(answer.data.message, 'success');
  assert.equal(clears, 1);
});

test('assetops: a long scan shows a progress bar instead of a frozen button, and polling stops on leaving', async () => {
  let runs = [];
  let polls = 0;
  let releaseScan;
  const scanHeld = new Promise((r) => { releaseScan = r; });
  await page.route('**/api/v1/ops/progress', (route) => { polls++; route.fulfill(envelope({ runs })); });
  await page.route('**/api/v1/ops/library/scan', async (route) => {
    await scanHeld;
    route.fulfill(envelope({
      scanned: 12, md_files: 10, other_files: 2, empty_skipped: 1, filter_skipped: 0, ledger_created: 3,
      ledger_updated: 1, hash_changed: 1, unchanged: 5, ledger_orphan: 2, orphans_processed: 2, total_bytes: 2048,
      hash_errors: 0, errors: ['读取失败 ' + XSS], message: '全库扫描完成：' + XSS,
    }));
  });
  await openPage('assetops');
  await page.locator('#opsFigures').waitFor();
  runs = [{ name: 'library_scan', label: '全库文件扫描', done: 0, total: 0, started_at: new Date().toISOString() }];
  await page.click('#opsScanCard button:text-is("执行全库扫描")');
  assert.equal(await page.textContent('#opsScanResult'), '扫描中…（文件较多时可能较久）');
  await page.locator('#opsScanProgress .progress-count', { hasText: '0 / ?' }).waitFor();
  runs = [Object.assign({}, runs[0], { done: 3, total: 12 })];
  await page.locator('#opsScanProgress .progress-count', { hasText: '3 / 12' }).waitFor();
  assert.equal(await page.locator('#opsScanProgress .progress-fill').getAttribute('style'), 'width:25%');
  assert.ok(await page.locator('#opsScanCard button:text-is("执行全库扫描")').isDisabled());
  assert.ok(!(await page.locator('#opsGitCard button:text-is("执行全量提交")').isDisabled()), 'other groups stay usable');
  await page.screenshot({ path: join(SHOTS, 'assetops-progress.png'), fullPage: true });

  runs = [];
  releaseScan();
  await page.waitForFunction(() => document.querySelector('#opsScanResult').classList.contains('done'));
  const text = await page.textContent('#opsScanResult');
  for (const t of ['全库扫描完成：' + XSS, '扫描文件: 12（.md 10，其它 2）', '总体积: 2.00 KB', '账本新增: 3', '账本更新: 1',
    '哈希变化: 1', '哈希未变: 5', '空文件跳过: 1', '规则过滤: 0', '账本孤儿(磁盘无): 2', '已排队删除同步: 2', '告警:',
    '读取失败 ' + XSS]) {
    assert.ok(text.includes(t), `scan result lacks ${t}`);
  }
  assert.ok(!text.includes('哈希失败'), 'zero hash errors are left out');
  await toastSeen('全库扫描完成', 'success');
  await page.locator('#opsScanProgress').waitFor({ state: 'hidden' });
  assert.ok(!(await page.locator('#opsScanCard button:text-is("执行全库扫描")').isDisabled()));

  // A run started elsewhere (the prune) is picked up when the page opens;
  // leaving the page ends the polling.
  runs = [{ name: 'prune_non_md', label: '后缀整理', done: 5, total: 10, started_at: '' }];
  await page.click('.nav-item[data-page="alerts"]');
  await page.click('.nav-item[data-page="assetops"]');
  await page.locator('#opsPruneProgress .progress-count', { hasText: '5 / 10' }).waitFor();
  assert.ok(await page.locator('#opsPruneCard button:text-is("执行全库后缀整理")').isDisabled());
  await page.click('.nav-item[data-page="devices"]');
  await new Promise((r) => setTimeout(r, 300));
  const left = polls;
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(polls, left, 'leaving the page stops the polling');
});

test('assetops: the library scan against the real backend', async () => {
  await openPage('assetops');
  await page.locator('#opsFigures').waitFor();
  const sent = page.waitForResponse((r) => r.url().endsWith('/api/v1/ops/library/scan'));
  await page.click('#opsScanCard button:text-is("执行全库扫描")');
  const answer = await (await sent).json();
  assert.equal(answer.code, 200, JSON.stringify(answer));
  await page.waitForFunction(() => document.querySelector('#opsScanResult').classList.contains('done'));
  assert.ok((await page.textContent('#opsScanResult')).includes('扫描文件: ' + answer.data.scanned));
});
