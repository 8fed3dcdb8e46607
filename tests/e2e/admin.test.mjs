// The record store's admin page, reached through the operations server's
// "/rb" pass-through, in a real browser. Run through run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { chromiumPath } from './support.mjs';

const BASE = process.env.E2E_BASE_URL;
const EMAIL = process.env.E2E_ADMIN_EMAIL;
const PASSWORD = process.env.E2E_ADMIN_PASSWORD;

let browser;

before(async () => {
  assert.ok(BASE && EMAIL && PASSWORD, 'run through tests/e2e/run.sh');
  browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
});

after(async () => {
  if (browser) await browser.close();
});

test('the admin page behind /rb signs in and filters the settings', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const apiCalls = [];
  page.on('request', (req) => { if (req.url().includes('/api/')) apiCalls.push(new URL(req.url()).pathname); });

  await page.goto(BASE + '/rb/_/');
  await page.fill('#email', EMAIL);
  await page.fill('#password', 'not-the-password');
  await page.click('#login button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#login-error').textContent.trim() !== '');

  await page.fill('#password', PASSWORD);
  await page.click('#login button[type="submit"]');
  await page.locator('#collection-list button', { hasText: 'system_settings' }).click();
  await page.fill('#filter', "config_key = 'server_port'");
  await page.click('#query button[type="submit"]');
  await page.waitForFunction(() => document.querySelectorAll('#rows tr').length === 1);
  assert.match(await page.textContent('#rows'), /server_port/);

  // Every call of the page went through the pass-through prefix.
  assert.ok(apiCalls.length > 0);
  for (const path of apiCalls) assert.ok(path.startsWith('/rb/api/'), path);
  await context.close();
});
