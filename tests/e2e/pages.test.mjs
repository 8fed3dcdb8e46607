// The devices and manual-operations pages in a real browser against the real
// binary that run.sh starts (no Syncthing is configured there, so the peers
// call fails for real; filled peer and queue lists are answered by routes in
// the browser). Screenshots go to E2E_SCREENSHOT_DIR or a fresh temp folder.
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
// A device ID in Syncthing's printed form, check characters included.
const DEVICE_ID = 'MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD';

let browser;
let page;
const { openPage, toastSeen, clearToasts, modal } = pageHelpers(() => page, EMAIL, PASSWORD);
let dialogs; // every browser dialog seen: {type, message}
let confirmAnswers; // answers for the next confirm dialogs; none left: dismiss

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
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: BASE });
  page = await context.newPage();
  page.setDefaultTimeout(10000);
  dialogs = [];
  confirmAnswers = [];
  page.on('dialog', (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && confirmAnswers.shift()) d.accept();
    else d.dismiss();
  });
  await page.goto(BASE + '/');
});

afterEach(async () => {
  // Outside text never ran as markup: no alert() and no injected image.
  assert.deepEqual(dialogs.filter((d) => d.type === 'alert'), []);
  assert.equal(await page.locator('.page-content img, #modalContainer img').count(), 0);
  await page.context().close();
});

// ---- Devices ----

test('devices: empty state, failed peers pull, register, edit, toggle, copy and search', async () => {
  await openPage('devices');
  const content = page.locator('#devicesContent');
  await content.locator('text=尚未登记任何设备。点击上方「登记设备」开始配置。').waitFor();
  const text = await content.textContent();
  for (const t of ['如何登记 Syncthing 设备？', '未登记的设备仍会同步文件，但 Git 作者显示为 Unknown，并会产生系统告警。',
    '已登记设备', '启用中', '待登记', '已登记成员', '自动拉取失败：', 'SYNCTHING_CONFIG_XML', 'lorvane.env']) {
    assert.ok(text.includes(t), `devices page lacks ${t}`);
  }
  assert.equal(await page.getAttribute('#devicesSearch', 'placeholder'), '搜索姓名、邮箱或 Device ID...');

  // The peers retry asks the backend again.
  const retried = page.waitForRequest((r) => r.url().endsWith('/api/v1/devices/syncthing-peers'));
  await content.locator('button', { hasText: '重试拉取' }).click();
  await retried;

  // Register a device whose name is markup.
  await page.click('#devicesPage .page-actions button:has-text("+ 登记设备")');
  let form = await modal();
  assert.equal(await form.locator('.modal-title').textContent(), '登记 Syncthing 设备');
  // A malformed id and e-mail are marked beside their fields and not sent.
  let early = 0;
  const countPosts = (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/v1/devices')) early++; };
  page.on('request', countPosts);
  for (const [id, email, field, mark] of [
    ['not-a-device-id', 'alice@example.com', 'device_id', 'Device ID 格式无效'],
    ['AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH', 'alice@example.com', 'device_id', '含校验位'],
    [DEVICE_ID, 'not-an-email', 'user_email', '邮箱格式无效']]) {
    await form.locator('input[name="device_id"]').fill(id);
    await form.locator('input[name="user_name"]').fill('Alice');
    await form.locator('input[name="user_email"]').fill(email);
    await form.locator('button', { hasText: '保存' }).click();
    await form.locator('.form-field', { has: page.locator(`input[name="${field}"]`) }).locator('.field-error', { hasText: mark }).waitFor();
  }
  page.off('request', countPosts);
  assert.equal(early, 0, 'nothing malformed is sent');
  // The server refuses the same with 400 and the envelope.
  for (const [id, email, message] of [['not-a-device-id', 'a@example.com', /^Device ID 格式无效/], [DEVICE_ID, 'not-an-email', /^邮箱格式无效$/]]) {
    const refused = await page.evaluate(async ([token, body]) => {
      const r = await fetch('/api/v1/devices', { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token }, body });
      return { status: r.status, json: await r.json() };
    }, [await page.evaluate(() => localStorage.getItem('norrik_token')), JSON.stringify({ device_id: id, user_name: 'A', user_email: email })]);
    assert.equal(refused.status, 400);
    assert.equal(refused.json.code, 400);
    assert.match(refused.json.message, message);
  }
  await form.locator('input[name="device_id"]').fill(DEVICE_ID.toLowerCase());
  await form.locator('input[name="user_name"]').fill('  ' + XSS + '  ');
  await form.locator('input[name="user_email"]').fill('alice@example.com');
  const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/v1/devices'));
  await form.locator('button', { hasText: '保存' }).click();
  assert.deepEqual((await posted).postDataJSON(),
    { device_id: DEVICE_ID, user_name: XSS, user_email: 'alice@example.com', is_active: true });
  await toastSeen('设备已登记', 'success');
  const row = page.locator('#devicesTable tbody tr');
  await row.waitFor();
  assert.ok((await row.textContent()).includes(XSS), 'the name is shown as text');
  assert.equal(await page.locator('#modalContainer .modal').count(), 0);
  const stat = async (label) => page.locator('.stat-card', { hasText: label }).locator('.stat-value').textContent();
  assert.equal(await stat('已登记设备'), '1');
  assert.equal(await stat('启用中'), '1');

  // Copy puts the id on the clipboard.
  await row.locator('button', { hasText: '复制' }).click();
  await toastSeen('已复制', 'success');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), DEVICE_ID);

  // Edit: the id is read-only, the new name is sent.
  await row.locator('button', { hasText: '编辑' }).click();
  form = await modal();
  assert.equal(await form.locator('.modal-title').textContent(), '编辑设备绑定');
  assert.equal(await form.locator('input[name="device_id"]').getAttribute('readonly'), '');
  await form.locator('input[name="user_name"]').fill('Alice');
  const put = page.waitForRequest((r) => r.method() === 'PUT');
  await form.locator('button', { hasText: '保存' }).click();
  assert.deepEqual((await put).postDataJSON(), { user_name: 'Alice', user_email: 'alice@example.com', is_active: true });
  await toastSeen('设备已更新', 'success');
  await page.locator('#devicesTable tbody tr', { hasText: 'Alice' }).waitFor();

  // Toggle off and on again.
  await page.click('#devicesTable button:has-text("停用")');
  await toastSeen('已停用', 'success');
  await page.locator('#devicesTable .badge', { hasText: '停用' }).waitFor();
  assert.equal(await stat('启用中'), '0');
  await page.click('#devicesTable button:has-text("启用")');
  await toastSeen('已启用', 'success');
  await page.locator('#devicesTable .badge', { hasText: '启用' }).waitFor();

  // Search: id, name and e-mail, ignoring case; no match shows the empty text.
  for (const [needle, rows] of [['mfzwi3d-bon', 1], ['ALICE', 1], ['EXAMPLE.COM', 1], ['nobody', 0]]) {
    await page.fill('#devicesSearch', needle);
    await page.waitForFunction((n) => document.querySelectorAll('#devicesTable tbody tr').length === n ||
      (n === 0 && document.querySelector('#devicesContent .panel-empty')), rows);
  }
  await page.fill('#devicesSearch', '');
});

test('devices: the form keeps open with a warning when a field is empty', async () => {
  await openPage('devices');
  await page.locator('#devicesContent .stat-grid').waitFor();
  await page.click('#devicesPage .page-actions button:has-text("+ 登记设备")');
  const form = await modal();
  let posts = 0;
  page.on('request', (r) => { if (r.method() === 'POST') posts++; });
  await form.locator('input[name="device_id"]').fill('ZZZZZZZ-ZZZZZZZ');
  await form.locator('input[name="user_name"]').fill('   ');
  await form.locator('input[name="user_email"]').fill('bob@example.com');
  await form.locator('button', { hasText: '保存' }).click();
  await toastSeen('请填写 Device ID、姓名和邮箱', 'warning');
  assert.equal(await page.locator('#modalContainer .modal').count(), 1);
  assert.equal(posts, 0);
  await form.locator('button', { hasText: '取消' }).click();
  assert.equal(await page.locator('#modalContainer .modal').count(), 0);
});

test('devices: the Syncthing peers panel lists peers and registers one from the list', async () => {
  const peerId = 'PEERPEE-RPEERPE-ERPEERP-EERPEER';
  await page.route('**/api/v1/devices/syncthing-peers', (route) => route.fulfill(envelope({
    peers: [
      { device_id: peerId, name: XSS, registered: false },
      { device_id: DEVICE_ID, name: '', registered: true, rb_record_id: 'x' },
    ],
    total: 2, my_id: 'MYSELF', source: 'config', api_base: 'http://127.0.0.1:1', unregistered: 1,
  })));
  await openPage('devices');
  const panel = page.locator('#devicesContent .peers-panel');
  await panel.locator('table').waitFor();
  const text = await panel.textContent();
  for (const t of ['Syncthing 远程设备 (2)', '来源: config · 待登记 1', XSS, '未命名', '已登记', '已在下表']) {
    assert.ok(text.includes(t), `peers panel lacks ${t}`);
  }
  assert.equal(await page.locator('.stat-card', { hasText: '待登记' }).locator('.stat-value.warning').textContent(), '1');
  await page.screenshot({ path: join(SHOTS, 'devices.png'), fullPage: true });

  // "登记" opens the form with the peer's id; the list offers the unregistered peer only.
  await panel.locator('button', { hasText: '登记' }).click();
  const form = await modal();
  assert.equal(await form.locator('input[name="device_id"]').inputValue(), peerId);
  const options = await form.locator('select[name="peer"] option').allTextContents();
  assert.deepEqual(options, ['— 手动输入 Device ID —', XSS + ' · ' + peerId]);
  assert.ok((await form.textContent()).includes('下拉列表来自 Syncthing 已配置的远程设备；也可在下方手动粘贴 ID。'));
  await form.locator('input[name="device_id"]').fill('');
  await form.locator('select[name="peer"]').selectOption(peerId);
  assert.equal(await form.locator('input[name="device_id"]').inputValue(), peerId);
  await form.locator('button', { hasText: '取消' }).click();
});

test('devices: no remote peers shows the empty peers text with the own id', async () => {
  await page.route('**/api/v1/devices/syncthing-peers', (route) => route.fulfill(envelope({
    peers: [], total: 0, my_id: 'MYSELF-ID', source: 'rest', api_base: '', unregistered: 0,
  })));
  await openPage('devices');
  const panel = page.locator('#devicesContent .peers-empty');
  await panel.waitFor();
  const text = await panel.textContent();
  assert.ok(text.includes('Syncthing 连接正常，但未发现除本机外的远程设备。请在 Syncthing 中先添加团队成员设备。'));
  assert.ok(text.includes('本机 ID：MYSELF-ID'));
});

test('devices: a backend answering 500 shows the error and leaves the console usable', async () => {
  await page.route('**/api/v1/devices', (route) => route.fulfill(failure('数据库不可用')));
  await openPage('devices');
  await page.locator('#devicesContent .panel-error', { hasText: '加载失败：数据库不可用' }).waitFor();
  await page.unroute('**/api/v1/devices');
  await page.click('#devicesPage .page-actions button:has-text("刷新")');
  await page.locator('#devicesContent .stat-grid').waitFor();
  await page.click('.nav-item[data-page="assetops"]');
  await page.locator('#opsFigures').waitFor();
});

// ---- Manual operations ----

test('assetops: cards, key figures, git commits and a result that survives a reload', async () => {
  await openPage('assetops');
  await page.locator('#opsFigures').waitFor();
  const text = await page.textContent('#assetopsContent');
  for (const t of ['后缀整理（仅 .md）', '执行全库后缀整理', '全库文件扫描', '执行全库扫描', '账本记录', '待提交 Git',
    '待提交 OWUI', '待提交 LR', '仓库路径', '手动 Git 提交', '全量提交', '执行全量提交', '提交差异', '提交未提交差异',
    '手动 OWUI 提交', '执行同步目录', '提交 OWUI 差异', 'OWUI 同步目录', '手动 LightRAG 提交', '执行全量对比并提交',
    '提交 LightRAG 差异', 'RECORDBASE_ADMIN_EMAIL', 'owui_api_key', 'lightrag_api_key']) {
    assert.ok(text.includes(t), `assetops page lacks ${t}`);
  }
  for (const id of ['opsScanResult', 'opsPruneResult', 'opsGitResult', 'opsOwuiResult', 'opsLrResult']) {
    assert.equal(await page.textContent('#' + id), '等待操作…');
  }

  await page.click('#assetopsContent button:has-text("执行全量提交")');
  await page.waitForFunction(() => /提交: /.test(document.querySelector('#opsGitResult').textContent));
  assert.match(await page.getAttribute('#opsGitResult', 'class'), /\bdone\b/);
  await page.locator('#toastContainer .toast.success').first().waitFor();
  await page.screenshot({ path: join(SHOTS, 'assetops.png'), fullPage: true });

  await page.reload();
  await page.click('.nav-item[data-page="assetops"]');
  await page.locator('#opsFigures').waitFor();
  assert.match(await page.textContent('#opsGitResult'), /提交: /);

  await page.click('#assetopsContent button:has-text("提交未提交差异")');
  await page.waitForFunction(() => !document.querySelector('#opsGitResult').classList.contains('pending'));
  assert.match(await page.textContent('#opsGitResult'), /提交: /);

  // Signing out forgets the results.
  await page.click('#sidebarUser');
  await (await modal()).locator('button', { hasText: '退出' }).click();
  await openPage('assetops');
  await page.locator('#opsFigures').waitFor();
  assert.equal(await page.textContent('#opsGitResult'), '等待操作…');
});

test('assetops: the prune asks first; declining sends nothing, confirming runs it', async () => {
  await openPage('assetops');
  await page.locator('#opsFigures').waitFor();
  const prunes = [];
  page.on('request', (r) => { if (r.url().endsWith('/ops/prune-non-md')) prunes.push(r); });

  await page.click('#assetopsContent button:has-text("执行全库后缀整理")');
  await page.waitForFunction(() => document.querySelector('#opsPruneResult').textContent === '已取消');
  assert.match(await page.getAttribute('#opsPruneResult', 'class'), /\berror\b/);
  assert.equal(prunes.length, 0);
  assert.deepEqual(dialogs.map((d) => d.message), ['将从 Git、OWUI、LightRAG 与账本中移除非 .md 资产，是否继续？']);

  confirmAnswers.push(true);
  await page.click('#assetopsContent button:has-text("执行全库后缀整理")');
  await page.waitForFunction(() => /^后缀整理完成/.test(document.querySelector('#opsPruneResult').textContent));
  assert.match(await page.textContent('#opsPruneResult'), /Git: /);
  await toastSeen('后缀整理完成', 'success');
  assert.equal(prunes.length, 1);
});

test('assetops: a failing operation and a failing status call say what failed', async () => {
  await page.route('**/api/v1/ops/git/commit-pending', (route) => route.fulfill(failure('仓库被锁定')));
  await openPage('assetops');
  await page.locator('#opsFigures').waitFor();
  await page.click('#assetopsContent button:has-text("提交未提交差异")');
  await page.waitForFunction(() => document.querySelector('#opsGitResult').textContent === '失败: 仓库被锁定');
  await toastSeen('Git 操作失败', 'error');
  await clearToasts(); // the toast sits over the header buttons

  await page.route('**/api/v1/ops/git/status', (route) => route.fulfill(failure('状态不可读')));
  await page.click('#assetopsPage .page-actions button:has-text("刷新状态")');
  await page.locator('#assetopsContent .panel-error', { hasText: '加载失败：状态不可读' }).waitFor();
  await page.click('.nav-item[data-page="devices"]');
  await page.locator('#devicesContent .stat-grid').waitFor();
});

test('assetops: the countdown text', async () => {
  await openPage('assetops');
  await page.locator('#opsFigures').waitFor();
  const cases = await page.evaluate(() => {
    const now = Date.parse('2026-01-01T00:00:00Z');
    const at = (s) => new Date(now + s * 1000).toISOString();
    return [null, 'not a time', at(-5), at(0), at(59), at(60.2), at(61), at(5400), at(3 * 3600 + 59)]
      .map((d) => window.APP.countdownText(d, now));
  });
  assert.deepEqual(cases, ['未计划', '未计划', '到点待执行', '到点待执行', '59秒', '1分1秒', '1分1秒', '1小时30分', '3小时0分']);

  // The age of a queued item in a browser far from UTC: the service's times
  // are UTC, with or without a zone suffix, and a minute is a minute.
  const context = await browser.newContext({ timezoneId: 'Asia/Shanghai' });
  const east = await context.newPage();
  await east.goto(BASE + '/');
  const ages = await east.evaluate(() => {
    const now = Date.parse('2026-12-30T10:01:00Z');
    return ['2026-12-30T10:00:00Z', '2026-12-30 10:00:00.000Z', '2026-12-30 10:00:00', '2026-12-30T18:00:00+08:00',
      '2026-12-30T08:30:00Z'].map((t) => window.APP.queueAgeText(t, now));
  });
  await context.close();
  assert.deepEqual(ages, ['已排队 1 分钟', '已排队 1 分钟', '已排队 1 分钟', '已排队 1 分钟', '已排队 1 小时 31 分钟']);
});

test('assetops: the queue modal shows, cancels and stops refreshing when closed', async () => {
  const now = Date.now();
  const item = (id, extra) => Object.assign({
    id, module: 'git', rel_path: 'docs/' + XSS + '.md', old_path: '', action: 'modified', status: 'debouncing',
    submitter: '', submitted_at: new Date(now - 60000).toISOString(), due_at: '',
    cancellable: true,
  }, extra);
  let live = [item('live-1'), item('live-2'), item('git:ledger:abc', { status: '待处理', cancellable: false })];
  // Due 90 minutes (and a little) after each answer.
  const queue = () => envelope({
    items: live.map((i) => Object.assign({}, i, { due_at: new Date(Date.now() + 5400 * 1000 + 700).toISOString() })),
    total: live.length, refreshed_at: new Date().toISOString(), note: '队列说明',
  });
  let listCalls = 0;
  await page.clock.install();
  await page.reload();
  await page.route('**/api/v1/ops/all/queue', (route) => route.fulfill(queue()));
  await page.route('**/api/v1/ops/git/queue', (route) => { listCalls++; route.fulfill(queue()); });
  await page.route('**/api/v1/ops/git/queue/*', (route) => {
    const id = decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop());
    if (id.startsWith('live-')) {
      live = live.filter((i) => i.id !== id);
      route.fulfill(envelope({ id, cancelled: true }));
    } else {
      route.fulfill({ status: 409, contentType: 'application/json',
        body: JSON.stringify({ code: 409, message: '任务已进入执行阶段或不可取消', data: null }) });
    }
  });
  await openPage('assetops');
  await page.locator('#opsGitCard button', { hasText: '查看排队列表' }).click();
  const m = await modal();
  assert.equal(await m.locator('.modal-title').textContent(), 'Git 排队列表');
  assert.match(await m.getAttribute('class'), /\bxwide\b/);
  await m.locator('#queueList tbody tr').first().waitFor();
  const text = await m.textContent();
  for (const t of ['立即刷新', '一键取消全部', '每 5 秒自动刷新', '同步倒计时与统一排队', '1小时30分', '队列说明',
    '后端负责倒计时与执行，前端仅监控 · 每次刷新读取后端状态', '系统', '已排队 1 分钟', 'docs/' + XSS + '.md']) {
    assert.ok(text.includes(t), `queue modal lacks ${t}`);
  }
  assert.equal(await m.locator('#queueList tbody tr').count(), 3);
  assert.equal(await m.locator('#queueList td[title]').first().getAttribute('title'), 'docs/' + XSS + '.md');
  await page.screenshot({ path: join(SHOTS, 'queue.png') });

  // One entry: confirmed, cancelled, the modal reopens with two left.
  confirmAnswers.push(true);
  await m.locator('#queueList tr', { hasText: 'live-1' }).locator('button', { hasText: '取消' }).click();
  await toastSeen('任务已取消', 'success');
  await page.waitForFunction(() => document.querySelectorAll('#queueList tbody tr').length === 2);
  assert.equal(dialogs.at(-1).message, '确定取消任务 live-1？已进入执行阶段的任务不会被取消。');

  // All: the ledger entry cannot be cancelled, so 1 of 2 is a warning.
  confirmAnswers.push(true);
  await page.click('#modalContainer button:has-text("一键取消全部")');
  await toastSeen('已取消 1 个任务', 'warning');
  assert.equal(dialogs.at(-1).message, '确定取消列表中的全部 2 个任务？');

  // The 5-second refresh runs while open and stops when closed.
  const before = listCalls;
  await page.clock.runFor(5100);
  for (let i = 0; i < 40 && listCalls === before; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(listCalls > before, 'the open modal refreshes');
  await page.click('#modalContainer .modal-close');
  await new Promise((r) => setTimeout(r, 200)); // a refresh already under way
  const closed = listCalls;
  await page.clock.runFor(16000);
  assert.equal(listCalls, closed);

  // An empty queue: the empty texts, and nothing to cancel.
  live = [];
  await page.locator('#opsGitCard button', { hasText: '查看排队列表' }).click();
  await page.locator('#queueList', { hasText: '暂无排队任务' }).waitFor();
  await page.locator('#queueOverview', { hasText: '暂无待处理任务' }).waitFor();
  await page.click('#modalContainer button:has-text("一键取消全部")');
  await toastSeen('当前没有可取消任务');
});

test('assetops: the real queues of the three modules open empty', async () => {
  await openPage('assetops');
  for (const [card, title] of [['#opsGitCard', 'Git 排队列表'], ['#opsOwuiCard', 'OWUI 排队列表'], ['#opsLrCard', 'LR 排队列表']]) {
    await page.locator(card + ' button', { hasText: '查看排队列表' }).click();
    const m = await modal();
    assert.equal(await m.locator('.modal-title').textContent(), title);
    await m.locator('#queueList').waitFor();
    await page.keyboard.press('Escape');
  }
});
