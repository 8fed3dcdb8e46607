// The settings page ("系统配置"): the stored settings grouped by category,
// and "保存全部", which saves them one at a time and reports each answer.
// Setting values go in as input values and text nodes, never as markup.
// Runs on the browser's main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const $ = (id) => document.getElementById(id);

  const CATEGORIES = [['path', '路径与服务'], ['sync', '同步与调度'], ['cron', '定时任务'], ['filter', '文件过滤']];
  const LABELS = {
    owui_api_url: 'Open WebUI 地址',
    owui_api_key: 'Open WebUI API Key',
    owui_kb_name: 'Open WebUI 知识库名',
    lightrag_api_url: 'LightRAG 地址',
    lightrag_api_key: 'LightRAG API Key',
    lightrag_kb_name: 'LightRAG 知识库名',
    syncthing_api_url: 'Syncthing API 地址',
    syncthing_api_key: 'Syncthing API Key',
    git_commit_cron: 'Git 定时提交 Cron',
    lightrag_daily_sync_cron: 'LightRAG 文档更新 Cron',
    daily_graph_cron: 'LightRAG 社区重建 Cron',
    git_debounce_sec: 'Git 实时消抖（已停用）',
    git_pending_flush_sec: 'Git 秒级冲刷（已停用）',
    gitea_username: 'Gitea 用户名',
    gitea_password: 'Gitea 密码/Token',
    file_ignore_list: '文件忽略清单',
  };
  const MAX_FAILURE_LINES = 5;

  const page = { loadSeq: 0, saving: false };

  function labelOf(key) {
    return Object.prototype.hasOwnProperty.call(LABELS, key) ? LABELS[key] : key;
  }

  function settingInput(s) {
    const key = String(s.config_key);
    const data = { settingKey: key, sensitive: s.is_sensitive ? '1' : '', configured: s.is_configured ? '1' : '' };
    if (s.is_sensitive) {
      return h('input', {
        type: 'password', className: 'input', autocomplete: 'new-password', dataset: data, value: '',
        placeholder: s.is_configured ? '留空不修改；输入新值覆盖' : '必填：粘贴 API Key',
      });
    }
    const value = s.config_value === null || s.config_value === undefined ? '' : String(s.config_value);
    if (key === 'file_ignore_list') {
      return h('textarea', {
        className: 'input', rows: 8, dataset: data, value: value,
        placeholder: '每行一条规则，例如：\ndrafts/\ndocs/private.md\n*.tmp',
      });
    }
    return h('input', { type: 'text', className: 'input', dataset: data, value: value });
  }

  function settingItem(s) {
    const key = String(s.config_key);
    return h('div', { className: 'setting-item', dataset: { key: key } },
      h('div', { className: 'setting-head' },
        h('span', { className: 'setting-label' }, labelOf(key)),
        s.is_sensitive ? h('span', { className: 'tag ' + (s.is_configured ? 'ok' : 'warn') },
          s.is_configured ? '已配置' : '未配置') : null,
        s.hot_reload ? h('span', { className: 'tag hot' }, '即时生效') : null),
      s.description ? h('div', { className: 'setting-desc' }, String(s.description)) : null,
      h('code', { className: 'setting-key' }, key),
      settingInput(s));
  }

  function renderSettings(list) {
    const groups = {};
    CATEGORIES.forEach(([c]) => { groups[c] = []; });
    list.forEach((s) => {
      const cat = s.category ? String(s.category) : 'path';
      if (groups[cat]) groups[cat].push(s);
    });
    $('settingsContent').replaceChildren(
      h('div', { className: 'card hint-card' }, h('p', { className: 'hint' },
        '所有业务配置均保存在数据库中；标记「即时生效」的配置项保存后无需重启服务；端口、库根目录等配置仍需重启服务后生效。')),
      ...CATEGORIES.filter(([c]) => groups[c].length).map(([c, title]) => h('div', { className: 'card settings-group', dataset: { category: c } },
        h('div', { className: 'card-title' }, title),
        h('div', { className: 'settings-grid' }, groups[c].map(settingItem)))));
  }

  // loadSettings reads the settings (without the "_" markers) and renders them.
  async function loadSettings() {
    const seq = ++page.loadSeq;
    let list;
    try {
      const data = await S.request('GET', '/settings');
      list = (Array.isArray(data) ? data : []).filter((s) => s && s.config_key && !String(s.config_key).startsWith('_'));
    } catch (err) {
      if (seq === page.loadSeq) S.renderLoadError('settingsContent', err);
      return;
    }
    if (seq === page.loadSeq) renderSettings(list);
  }

  // restartNotes are the lines for saved keys whose answer says they apply
  // only at the next start.
  function restartNotes(restartOnly) {
    return restartOnly.map((r) => r.label + '：' + (r.message || '已保存，下次启动服务时生效'));
  }

  // saveAllSettings sends every input in page order, one request at a time,
  // and reports saved, skipped and failed items in a toast and the banner.
  async function saveAllSettings() {
    const inputs = Array.from(document.querySelectorAll('#settingsContent [data-setting-key]'));
    if (!inputs.length) {
      S.toast('暂无可保存的配置', 'warning');
      S.showSettingsBanner('暂无可保存的配置项', false);
      return;
    }
    if (page.saving) return;
    page.saving = true;
    const button = $('settingsSaveBtn');
    button.disabled = true;
    button.textContent = '保存中…';
    let saved = 0;
    let skipped = 0;
    const failures = [];
    const restartOnly = [];
    try {
      for (const input of inputs) {
        const key = input.dataset.settingKey;
        const value = input.value;
        if (input.dataset.sensitive && value.trim() === '') {
          if (input.dataset.configured) skipped++;
          continue;
        }
        try {
          const answer = await S.request('PUT', '/settings/' + encodeURIComponent(key), { config_value: value });
          if (answer && answer.updated === false) {
            skipped++;
          } else {
            saved++;
            if (answer && answer.hot_reload === false) {
              restartOnly.push({ label: labelOf(key), message: answer.message ? String(answer.message) : '' });
            }
          }
        } catch (err) {
          failures.push({ label: labelOf(key), message: S.errorText(err) || '请求失败' });
        }
      }
    } finally {
      page.saving = false;
      button.disabled = false;
      button.textContent = '保存全部';
    }
    reportSave(saved, skipped, failures, restartOnly);
  }

  function showBanner(text, isError) {
    S.showSettingsBanner(text, isError);
    const banner = $('settingsBanner');
    if (banner && banner.scrollIntoView) banner.scrollIntoView({ block: 'nearest' });
  }

  function reportSave(saved, skipped, failures, restartOnly) {
    if (!saved && !failures.length) {
      const text = '没有需要保存的变更（密钥留空已保留原值）';
      S.toast(text, 'info');
      showBanner(text, false);
      return;
    }
    if (!failures.length) {
      const first = '保存成功：已更新 ' + saved + ' 项' + (skipped ? '，跳过 ' + skipped + ' 项' : '');
      S.toast(first, 'success', S.TOAST_MS.long);
      showBanner([first].concat(restartNotes(restartOnly)).join('\n'), false);
      loadSettings();
      return;
    }
    const lines = ['保存失败 ' + failures.length + ' 项' + (saved ? '，已成功 ' + saved + ' 项' : '') + '：'];
    failures.slice(0, MAX_FAILURE_LINES).forEach((f) => lines.push(f.label + '：' + f.message));
    if (failures.length > MAX_FAILURE_LINES) lines.push('…另有 ' + (failures.length - MAX_FAILURE_LINES) + ' 项失败');
    showBanner(lines.concat(restartNotes(restartOnly)).join('\n'), true);
    const toastText = failures.length === 1
      ? '保存失败：' + failures[0].label + ' — ' + failures[0].message
      : '保存失败 ' + failures.length + ' 项' + (saved ? '，成功 ' + saved + ' 项' : '');
    S.toast(toastText, saved ? 'warning' : 'error');
    if (saved) loadSettings();
  }

  window.APP.registerPage('settings', loadSettings);
  window.APP.registerAction('saveAllSettings', saveAllSettings);
})();
