// The console in a real browser (the system's chromium, headless) against the
// real binary that run.sh starts. Environment: E2E_BASE_URL, E2E_ADMIN_EMAIL,
// E2E_ADMIN_PASSWORD, E2E_JWT_SECRET, and CHROMIUM_PATH (else chromium on
// PATH).
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { chromium } from 'playwright-core';
import { chromiumPath } from './support.mjs';

const BASE = process.env.E2E_BASE_URL;
const EMAIL = process.env.E2E_ADMIN_EMAIL;
const PASSWORD = process.env.E2E_ADMIN_PASSWORD;
const SECRET = process.env.E2E_JWT_SECRET;
const HOUR_MS = 3600 * 1000;

const PAGES = ['dashboard', 'syncmap', 'alerts', 'assetops', 'fileflow', 'maintenance', 'devices', 'settings'];
// Pages with their own browser tests (pages.test.mjs).
const BUILT_PAGES = new Set(['dashboard', 'syncmap', 'assetops', 'fileflow', 'devices', 'alerts', 'maintenance', 'settings']);

function b64url(text) {
  return Buffer.from(text).toString('base64url');
}

// An administrator token signed like the server's, with a chosen expiry.
function signToken(claims) {
  const input = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' })) + '.' + b64url(JSON.stringify(claims));
  return input + '.' + createHmac('sha256', SECRET).update(input).digest('base64url');
}

async function apiLogin() {
  const resp = await fetch(BASE + '/api/v1/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: EMAIL, password: PASSWORD }),
  });
  const json = await resp.json();
  assert.equal(json.code, 200, JSON.stringify(json));
  return json.data;
}

function claimsOf(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
}

let browser;
let page;

before(async () => {
  assert.ok(BASE && EMAIL && PASSWORD && SECRET, 'run through tests/e2e/run.sh');
  browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
});

after(async () => {
  if (browser) await browser.close();
});

beforeEach(async () => {
  const context = await browser.newContext({ locale: 'zh-CN' });
  page = await context.newPage();
  page.setDefaultTimeout(10000);
  await page.goto(BASE + '/');
});

afterEach(async () => {
  await page.context().close();
});

async function signIn(password = PASSWORD) {
  await page.fill('#loginEmail', EMAIL);
  await page.fill('#loginPassword', password);
  await page.click('#loginForm button[type="submit"]');
}

async function storedSession() {
  return page.evaluate(() => ({
    token: localStorage.getItem('norrik_token'),
    email: localStorage.getItem('norrik_email'),
    exp: localStorage.getItem('norrik_token_exp'),
  }));
}

test('the login page is shown to a visitor without a session', async () => {
  assert.equal(await page.title(), 'Norrik Lorvane');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.equal(await page.getAttribute('body', 'data-auth'), 'signed-out');
  assert.ok(await page.isVisible('#loginPage'));
  assert.ok(await page.isHidden('#mainApp'));
  const box = await page.textContent('#loginPage');
  for (const text of ['KB', 'Norrik', '知识库维护管理中心', '邮箱', '密码', '登录']) {
    assert.ok(box.includes(text), `login page lacks ${text}`);
  }
  assert.equal(await page.getAttribute('#loginPassword', 'placeholder'), '输入密码');
});

test('a wrong password shows the error toast and stays signed out', async () => {
  await signIn('not-the-password');
  const toast = page.locator('#toastContainer .toast.error', { hasText: '邮箱或密码错误' });
  await toast.waitFor();
  assert.equal(await page.getAttribute('body', 'data-auth'), 'signed-out');
  assert.equal((await storedSession()).token, null);
});

test('signing in shows the main layout with the user name from the e-mail', async () => {
  await signIn();
  await page.locator('#toastContainer .toast.success', { hasText: '登录成功' }).waitFor();
  await page.waitForSelector('#mainApp', { state: 'visible' });
  assert.equal(await page.getAttribute('body', 'data-auth'), 'signed-in');
  assert.ok(await page.isHidden('#loginPage'));
  assert.equal(await page.textContent('#sidebarUserName'), EMAIL.split('@')[0]);
  assert.equal(await page.textContent('#sidebarAvatar'), EMAIL[0].toUpperCase());
  assert.ok((await page.textContent('#sidebarUser')).includes('管理员'));

  const session = await storedSession();
  assert.equal(session.email, EMAIL);
  assert.equal(claimsOf(session.token).email, EMAIL);
  const left = Number(session.exp) - Date.now();
  assert.ok(left > 23 * HOUR_MS && left <= 24 * HOUR_MS, `token expiry ${left} ms away`);

  // The dashboard opens first.
  assert.ok(await page.isVisible('#dashboardPage'));
  await page.locator('#dashboardHealthSection').waitFor();
});

test('the sidebar navigates between the pages', async () => {
  await signIn();
  await page.waitForSelector('#mainApp', { state: 'visible' });
  for (const key of [...PAGES].reverse()) {
    await page.click(`.nav-item[data-page="${key}"]`);
    for (const other of PAGES) {
      assert.equal(await page.isVisible(`#${other}Page`), other === key, `${other} while on ${key}`);
    }
    assert.equal(await page.getAttribute(`.nav-item[data-page="${key}"]`, 'class'), 'nav-item active');
    assert.equal(await page.locator('.nav-item.active').count(), 1);
    assert.equal(await page.isVisible('#settingsSaveBtn'), key === 'settings', `save button on ${key}`);
    if (!BUILT_PAGES.has(key)) {
      assert.equal((await page.textContent(`#${key}Content`)).trim(), '该功能尚未启用');
    }
  }
});

test('the sign-out modal can be dismissed or confirmed', async () => {
  await signIn();
  await page.waitForSelector('#mainApp', { state: 'visible' });

  await page.click('#sidebarUser');
  const modal = page.locator('#modalContainer .modal');
  await modal.waitFor();
  assert.equal(await modal.locator('.modal-title').textContent(), '退出登录');
  assert.ok((await modal.textContent()).includes('确定退出当前账号？'));
  await modal.locator('button', { hasText: '取消' }).click();
  assert.equal(await page.locator('#modalContainer .modal').count(), 0);
  assert.equal(await page.getAttribute('body', 'data-auth'), 'signed-in');

  await page.click('#sidebarUser');
  await modal.waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modalContainer .modal').count(), 0);

  await page.click('#sidebarUser');
  await modal.locator('button', { hasText: '退出' }).click();
  await page.locator('#toastContainer .toast', { hasText: '已退出登录' }).waitFor();
  await page.waitForSelector('#loginPage', { state: 'visible' });
  assert.equal(await page.getAttribute('body', 'data-auth'), 'signed-out');
  assert.deepEqual(await storedSession(), { token: null, email: null, exp: null });
});

test('a token with less than 8 hours left is refreshed once on start-up', async () => {
  const login = await apiLogin();
  const sub = claimsOf(login.token).sub;
  const nowS = Math.floor(Date.now() / 1000);
  const ageing = signToken({ sub, email: EMAIL, exp: nowS + 7 * 3600 });
  await page.evaluate(([token, email]) => {
    localStorage.setItem('norrik_token', token);
    localStorage.setItem('norrik_email', email);
  }, [ageing, EMAIL]);

  const refreshes = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/api/v1/auth/refresh')) refreshes.push(req.headers()['authorization']);
  });
  const refreshed = page.waitForResponse((r) => r.url().endsWith('/api/v1/auth/refresh'));
  await page.reload();
  assert.equal((await refreshed).status(), 200);
  await page.waitForFunction((old) => localStorage.getItem('norrik_token') !== old, ageing);

  assert.equal(await page.getAttribute('body', 'data-auth'), 'signed-in');
  const session = await storedSession();
  assert.equal(claimsOf(session.token).sub, sub);
  assert.ok(Number(session.exp) - Date.now() > 23 * HOUR_MS);
  // The token check and the first API call ran together: one refresh only.
  await page.waitForTimeout(300);
  assert.deepEqual(refreshes, ['Bearer ' + ageing]);
});

test('an expired stored token opens the login page without a message', async () => {
  const login = await apiLogin();
  const sub = claimsOf(login.token).sub;
  const expired = signToken({ sub, email: EMAIL, exp: Math.floor(Date.now() / 1000) - 60 });
  await page.evaluate((token) => localStorage.setItem('norrik_token', token), expired);
  await page.reload();
  await page.waitForSelector('#loginPage', { state: 'visible' });
  assert.equal(await page.getAttribute('body', 'data-auth'), 'signed-out');
  assert.equal(await page.locator('#toastContainer .toast').count(), 0);
  assert.equal((await storedSession()).token, null);
});
