// Helpers shared by the browser tests: the chromium binary, answers for
// routed API calls, and page helpers bound to a test file's current page.
import { execFileSync } from 'node:child_process';

export function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch (_) { /* try the next name */ }
  }
  throw new Error('chromium not found on PATH');
}

// A routed answer in the API's envelope.
export function envelope(data) {
  return { status: 200, contentType: 'application/json', body: JSON.stringify({ code: 200, message: 'success', data }) };
}

// A routed failure in the API's envelope.
export function failure(message, status = 500) {
  return { status, contentType: 'application/json', body: JSON.stringify({ code: status, message, data: null }) };
}

// Helpers on the page that currentPage() returns when they run.
export function pageHelpers(currentPage, email, password) {
  return {
    // Signs in through the login form and opens the page of the nav key.
    async openPage(key) {
      const page = currentPage();
      await page.fill('#loginEmail', email);
      await page.fill('#loginPassword', password);
      await page.click('#loginForm button[type="submit"]');
      await page.waitForSelector('#mainApp', { state: 'visible' });
      await page.click(`.nav-item[data-page="${key}"]`);
    },
    async toastSeen(text, kind) {
      await currentPage().locator(`#toastContainer .toast${kind ? '.' + kind : ''}`, { hasText: text }).first().waitFor();
    },
    async clearToasts() {
      await currentPage().evaluate(() => document.querySelectorAll('#toastContainer .toast').forEach((t) => t.remove()));
    },
    async modal() {
      const m = currentPage().locator('#modalContainer .modal');
      await m.waitFor();
      return m;
    },
  };
}
