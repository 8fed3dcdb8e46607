// The settings page ("系统配置"): the stored settings grouped by category,
// each with its label, key, input and the check of its value kind, and
// "保存全部", which sends only the changed values, one at a time, and marks
// each refusal beside its field.
// Setting values go in as input values and text nodes, never as markup.
// Runs on the browser's main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const $ = (id) => document.getElementById(id);

  const CATEGORIES = [['path', '路径与服务'], ['sync', '同步与调度'], ['cron', '定时任务'], ['filter', '文件过滤']];
  // Labels for a server that sends none (the catalog's label wins).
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
  // The catalog's descriptions repeat when a value applies; the tag says it
  // once, from the served flag.
  const APPLY_PHRASES = [/（修改后需重启）/g, /（保存后立即生效）/g, /[；，]\s*保存后立即生效/g, /保存后立即生效[；，]\s*/g];

  const page = { loadSeq: 0, saving: false, labels: {} };

  function labelOf(key) {
    if (page.labels[key]) return page.labels[key];
    return Object.prototype.hasOwnProperty.call(LABELS, key) ? LABELS[key] : key;
  }

  function needsRestart(s) {
    return !s.hot_reload && /需重启/.test(String(s.description || ''));
  }

  function shownDescription(s) {
    let d = String(s.description || '');
    APPLY_PHRASES.forEach((re) => { d = d.replace(re, ''); });
    return d.trim();
  }

  function sensitivePlaceholder(s) {
    if (s.is_configured) return '留空不修改；输入新值覆盖';
    const key = String(s.config_key);
    if (key === 'jwt_secret') return '未设置：输入随机签名密钥（至少 32 个字符，保存后需重新登录）';
    if (/password/.test(key)) return '未设置：输入密码';
    if (/token/.test(key)) return '未设置：粘贴令牌';
    return '必填：粘贴 API Key';
  }

  // ---- Value checks (the server refuses bad integers and cron texts too) ----

  const CRON_FIELDS = [
    { min: 0, max: 59 }, { min: 0, max: 23 }, { min: 1, max: 31 },
    { min: 1, max: 12, names: ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'] },
    { min: 0, max: 7, names: ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'] },
  ];

  function cronValue(text, f) {
    if (/^\d+$/.test(text)) return Number(text);
    const i = f.names ? f.names.indexOf(text.toUpperCase()) : -1;
    if (i < 0) return NaN;
    return f.min + i;
  }

  function cronFieldOk(text, f) {
    return text.split(',').every((item) => {
      const m = /^([^/]+)(?:\/(\d+))?$/.exec(item);
      if (!m || (m[2] !== undefined && Number(m[2]) < 1)) return false;
      if (m[1] === '*') return true;
      const range = m[1].split('-');
      if (range.length > 2) return false;
      const vals = range.map((r) => cronValue(r, f));
      if (vals.some((v) => !(v >= f.min && v <= f.max))) return false;
      return vals.length === 1 || vals[0] <= vals[1];
    });
  }

  // checkValue is the error text for a value its kind cannot take, or "".
  function checkValue(kind, raw) {
    const v = String(raw).trim();
    if (v === '') return '';
    if (kind === 'integer') return /^-?\d{1,18}$/.test(v) ? '' : '请输入整数';
    if (kind === 'cron') {
      const parts = v.split(/\s+/);
      if (parts.length !== 5) return 'Cron 表达式需要 5 个字段：分 时 日 月 周';
      const bad = parts.findIndex((p, i) => !cronFieldOk(p, CRON_FIELDS[i]));
      return bad < 0 ? '' : 'Cron 第 ' + (bad + 1) + ' 个字段（' + ['分', '时', '日', '月', '周'][bad] + '）无效';
    }
    if (kind === 'url') {
      if (/\s/.test(v)) return '地址不能包含空格';
      const m = /^([a-z][a-z0-9+.-]*):\/\//i.exec(v);
      if (m && !/^https?$/i.test(m[1])) return '地址须以 http:// 或 https:// 开头';
      const rest = m ? v.slice(m[0].length) : v;
      return /^[^/?#:@]+(:\d{1,5})?([/?#].*)?$/.test(rest) ? '' : '地址格式无效，例如 http://host:8080';
    }
    return '';
  }

  function errorBox(key) {
    return document.getElementById('setting-' + key + '-error');
  }

  // markField shows (or, with "", clears) the error beside a setting.
  function markField(input, text) {
    input.classList.toggle('invalid', !!text);
    if (text) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
    const box = errorBox(input.dataset.settingKey);
    if (box) {
      box.textContent = text || '';
      box.hidden = !text;
    }
  }

  function settingInput(s) {
    const key = String(s.config_key);
    const value = s.config_value === null || s.config_value === undefined ? '' : String(s.config_value);
    const common = {
      id: 'setting-' + key, className: 'input', 'aria-describedby': 'setting-' + key + '-error',
      dataset: {
        settingKey: key, sensitive: s.is_sensitive ? '1' : '', configured: s.is_configured ? '1' : '',
        kind: String(s.value_kind || 'text'), original: s.is_sensitive ? '' : value,
      },
      oninput: (ev) => markField(ev.target, checkValue(ev.target.dataset.kind, ev.target.value)),
    };
    if (s.is_sensitive) {
      return h('input', Object.assign(common, {
        type: 'password', autocomplete: 'new-password', value: '', placeholder: sensitivePlaceholder(s),
      }));
    }
    if (key === 'file_ignore_list') {
      return h('textarea', Object.assign(common, {
        rows: 8, value: value, placeholder: '每行一条规则，例如：\ndrafts/\ndocs/private.md\n*.tmp',
      }));
    }
    const kind = String(s.value_kind || 'text');
    return h('input', Object.assign(common, {
      type: 'text', value: value, inputmode: kind === 'integer' ? 'numeric' : undefined, spellcheck: 'false',
    }));
  }

  function settingItem(s) {
    const key = String(s.config_key);
    return h('div', { className: 'setting-item', dataset: { key: key } },
      h('div', { className: 'setting-head' },
        h('label', { className: 'setting-label', for: 'setting-' + key }, labelOf(key)),
        s.is_sensitive ? h('span', { className: 'tag ' + (s.is_configured ? 'ok' : 'warn') },
          s.is_configured ? '已配置' : '未配置') : null,
        s.hot_reload ? h('span', { className: 'tag hot' }, '即时生效') : null,
        needsRestart(s) ? h('span', { className: 'tag warn' }, '需重启') : null),
      shownDescription(s) ? h('div', { className: 'setting-desc' }, shownDescription(s)) : null,
      h('code', { className: 'setting-key small' }, key),
      settingInput(s),
      h('div', { className: 'field-error', id: 'setting-' + key + '-error', role: 'alert', hidden: true }));
  }

  function renderSettings(list) {
    const groups = {};
    CATEGORIES.forEach(([c]) => { groups[c] = []; });
    page.labels = {};
    list.forEach((s) => {
      if (s.label) page.labels[String(s.config_key)] = String(s.label);
      const cat = s.category ? String(s.category) : 'path';
      if (groups[cat]) groups[cat].push(s);
    });
    $('settingsContent').replaceChildren(
      h('div', { className: 'card hint-card' }, h('p', { className: 'hint' },
        '所有业务配置均保存在数据库中；标记「即时生效」的配置项保存后无需重启服务；标记「需重启」的配置项（端口、库根目录等）在重启服务后生效。只有修改过的配置项会被保存。')),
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

  // changedInputs are the inputs whose value differs from the loaded one; a
  // secret counts only when something was typed.
  function changedInputs(inputs) {
    return inputs.filter((input) => (input.dataset.sensitive
      ? input.value.trim() !== ''
      : input.value !== input.dataset.original));
  }

  // saveAllSettings checks the changed values, sends them in page order one
  // at a time, marks refusals beside their fields and reports in a toast and
  // the banner.
  async function saveAllSettings() {
    const inputs = Array.from(document.querySelectorAll('#settingsContent [data-setting-key]'));
    if (!inputs.length) {
      S.toast('暂无可保存的配置', 'warning');
      S.showSettingsBanner('暂无可保存的配置项', false);
      return;
    }
    if (page.saving) return;
    const changed = changedInputs(inputs);
    const invalid = changed.filter((input) => {
      const text = checkValue(input.dataset.kind, input.value);
      markField(input, text);
      return !!text;
    });
    if (invalid.length) {
      const text = '有 ' + invalid.length + ' 项输入有误，请先修正：' + invalid.map((i) => labelOf(i.dataset.settingKey)).join('、');
      S.toast(text, 'error');
      showBanner(text, true);
      invalid[0].focus();
      return;
    }
    page.saving = true;
    const button = $('settingsSaveBtn');
    button.disabled = true;
    button.textContent = '保存中…';
    let saved = 0;
    let skipped = 0;
    const failures = [];
    const restartOnly = [];
    try {
      for (const input of changed) {
        const key = input.dataset.settingKey;
        const value = input.value;
        try {
          const answer = await S.request('PUT', '/settings/' + encodeURIComponent(key), { config_value: value });
          markField(input, '');
          if (answer && answer.updated === false) {
            skipped++;
          } else {
            saved++;
            input.dataset.original = input.dataset.sensitive ? '' : value;
            if (answer && answer.hot_reload === false) {
              restartOnly.push({ label: labelOf(key), message: answer.message ? String(answer.message) : '' });
            }
          }
        } catch (err) {
          const message = S.errorText(err) || '请求失败';
          markField(input, message);
          failures.push({ label: labelOf(key), message: message, input: input });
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
    // The marks stay: the page is not reloaded over the refused values.
  }

  window.APP.registerPage('settings', loadSettings);
  window.APP.registerAction('saveAllSettings', saveAllSettings);
  window.APP.checkSettingValue = checkValue;
})();
