// The devices page: Syncthing devices bound to team members (the git
// authors). Every outside text (device names, ids, e-mails, errors) goes in
// as text nodes. Runs on the browser's main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const $ = (id) => document.getElementById(id);

  const page = {
    search: '',
    headerBuilt: false,
    loadSeq: 0,
  };

  const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

  // Syncthing's check character of one 13-character group.
  function luhnBase32(group) {
    let factor = 1;
    let sum = 0;
    for (const c of group) {
      const addend = factor * BASE32.indexOf(c);
      factor = factor === 2 ? 1 : 2;
      sum += Math.floor(addend / 32) + (addend % 32);
    }
    return BASE32[(32 - (sum % 32)) % 32];
  }

  // canonicalDeviceId is the printed form (eight groups of seven) of a
  // typed device ID, or null when it is not 56 base32 characters with
  // matching check characters. The server checks the same.
  function canonicalDeviceId(text) {
    const chars = String(text || '').toUpperCase().replace(/[-\s]/g, '')
      .replace(/0/g, 'O').replace(/1/g, 'I').replace(/8/g, 'B');
    if (chars.length !== 56 || /[^A-Z2-7]/.test(chars)) return null;
    for (let g = 0; g < 4; g++) {
      if (luhnBase32(chars.slice(g * 14, g * 14 + 13)) !== chars[g * 14 + 13]) return null;
    }
    return chars.match(/.{7}/g).join('-');
  }

  function plausibleEmail(text) {
    const s = String(text || '');
    if (!s || s.length > 254 || /[\s\x00-\x1f\x7f]/.test(s)) return false;
    const parts = s.split('@');
    if (parts.length !== 2 || !parts[0]) return false;
    const labels = parts[1].split('.');
    return labels.length >= 2 && labels.every((l) => l.length > 0);
  }

  // The cached peers answer, or null.
  function peersCache() { return S.state.peersCache; }
  function setPeersCache(v) { S.state.peersCache = v; }

  async function fetchPeers() {
    const data = await S.request('GET', '/devices/syncthing-peers');
    const peers = {
      peers: Array.isArray(data && data.peers) ? data.peers : [],
      total: Number(data && data.total) || 0,
      my_id: (data && data.my_id) || '',
      source: (data && data.source) || '',
      api_base: (data && data.api_base) || '',
      unregistered: Number(data && data.unregistered) || 0,
    };
    setPeersCache(peers);
    return peers;
  }

  function buildHeader() {
    if (page.headerBuilt) return;
    const actions = document.querySelector('#devicesPage .page-actions');
    if (!actions) return;
    actions.replaceChildren(
      h('input', {
        id: 'devicesSearch', type: 'search', className: 'input search',
        placeholder: '搜索姓名、邮箱或 Device ID...', 'aria-label': '搜索姓名、邮箱或 Device ID',
        oninput: (ev) => { page.search = ev.target.value; loadDevices(); },
      }),
      h('button', { type: 'button', className: 'btn secondary', onclick: () => loadDevices() }, '刷新'),
      h('button', { type: 'button', className: 'btn primary', onclick: () => openDeviceFormModal(null) }, '+ 登记设备'));
    page.headerBuilt = true;
  }

  // loadDevices reads the devices and, unless cached, the Syncthing peers,
  // and renders the page. A failed peers call is shown in its panel only.
  async function loadDevices() {
    buildHeader();
    const seq = ++page.loadSeq;
    let devices;
    try {
      const data = await S.request('GET', '/devices');
      devices = Array.isArray(data && data.items) ? data.items : [];
    } catch (err) {
      if (seq === page.loadSeq) S.renderLoadError('devicesContent', err);
      return;
    }
    let peers = peersCache();
    let peersError = null;
    if (!peers) {
      try {
        peers = await fetchPeers();
      } catch (err) {
        peersError = S.errorText(err) || '请求失败';
      }
    }
    if (seq !== page.loadSeq) return; // a later load owns the page
    renderDevices(devices, peers, peersError);
  }

  function statCard(label, value, tone) {
    return h('div', { className: 'stat-card' },
      h('div', { className: 'stat-label' }, label),
      h('div', { className: 'stat-value' + (tone ? ' ' + tone : '') }, String(value)));
  }

  function helpCard() {
    return h('div', { className: 'card help-card' },
      h('div', { className: 'card-title' }, '如何登记 Syncthing 设备？'),
      h('ol', { className: 'help-steps' },
        h('li', null, '点击「刷新 Syncthing 列表」自动拉取远程设备，或在 Syncthing 中复制对方设备的 Device ID。'),
        h('li', null, '用成员姓名与邮箱登记该设备；姓名与邮箱即为 Git 提交的作者信息。'),
        h('li', null, '此后该成员同步的文件变更，都会以该身份提交到 Git。')),
      h('p', { className: 'muted' }, '未登记的设备仍会同步文件，但 Git 作者显示为 Unknown，并会产生系统告警。'));
  }

  function retryPeers() {
    setPeersCache(null);
    loadDevices();
  }

  function peersPanel(peers, peersError) {
    if (peersError !== null) {
      return h('div', { className: 'card peers-panel peers-error' },
        h('div', { className: 'card-title' }, 'Syncthing 远程设备'),
        h('p', { className: 'error-text' }, '自动拉取失败：', peersError),
        h('p', { className: 'muted' },
          '请挂载 Syncthing 的配置目录，并在环境文件 lorvane.env 中将 ', h('code', null, 'SYNCTHING_CONFIG_XML'),
          ' 指向其 config.xml；或在「系统配置」中填写 ', h('code', null, 'syncthing_api_key'),
          '，并使用容器网络中 Syncthing 服务的地址。'),
        h('button', { type: 'button', className: 'btn secondary small', onclick: retryPeers }, '重试拉取'));
    }
    const list = peers ? peers.peers : [];
    if (!list.length) {
      return h('div', { className: 'card peers-panel peers-empty' },
        h('div', { className: 'card-title' }, 'Syncthing 远程设备 ', h('span', { className: 'muted' }, '(0)')),
        h('p', { className: 'muted' }, 'Syncthing 连接正常，但未发现除本机外的远程设备。请在 Syncthing 中先添加团队成员设备。'),
        peers && peers.my_id ? h('p', { className: 'muted' }, '本机 ID：', h('code', null, peers.my_id)) : null);
    }
    const rows = list.map((p) => h('tr', null,
      h('td', { 'data-label': '名称' }, p.name ? String(p.name) : '未命名', p.registered ? [' ', S.badgeNode('已登记')] : null),
      h('td', { 'data-label': 'Device ID' }, h('code', { className: 'device-id' }, String(p.device_id || ''))),
      h('td', { 'data-label': '状态' }, S.badgeNode(p.registered ? 'active' : 'pending')),
      h('td', { className: 'actions' }, p.registered
        ? h('span', { className: 'muted' }, '已在下表')
        : h('button', {
          type: 'button', className: 'btn primary small',
          onclick: () => openDeviceFormModal(null, String(p.device_id || '')),
        }, '登记'))));
    return h('div', { className: 'card peers-panel' },
      h('div', { className: 'card-title' }, 'Syncthing 远程设备 (' + list.length + ')'),
      h('p', { className: 'muted' }, '来源: ', String(peers.source || '-'), ' · 待登记 ' + peers.unregistered),
      h('div', { className: 'table-wrap' }, h('table', { className: 'table stack' },
        h('thead', null, h('tr', null, h('th', null, '名称'), h('th', null, 'Device ID'), h('th', null, '状态'),
          h('th', null, '操作'))),
        h('tbody', null, rows))));
  }

  async function copyText(text) {
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(text);
      } else {
        const area = h('textarea', { className: 'copy-buffer', readOnly: true, value: text });
        document.body.appendChild(area);
        area.select();
        document.execCommand('copy');
        area.remove();
      }
      S.toast('已复制', 'success', S.TOAST_MS.brief);
    } catch (err) {
      S.toast(S.errorText(err) || '复制失败', 'error');
    }
  }

  async function toggleDevice(d) {
    const next = !d.is_active;
    try {
      await S.request('PATCH', '/devices/' + encodeURIComponent(d.id) + '/toggle', { is_active: next });
    } catch (err) {
      S.toast(S.errorText(err) || '操作失败', 'error');
      return;
    }
    S.toast(next ? '已启用' : '已停用', 'success', S.TOAST_MS.brief);
    loadDevices();
  }

  function matchesSearch(d, needle) {
    if (!needle) return true;
    return [d.device_id, d.user_name, d.user_email]
      .some((v) => String(v || '').toLowerCase().includes(needle));
  }

  function devicesTable(devices) {
    const needle = page.search.trim().toLowerCase();
    const shown = devices.filter((d) => matchesSearch(d, needle));
    if (!shown.length) {
      return h('div', { className: 'panel-empty' }, '尚未登记任何设备。点击上方「登记设备」开始配置。');
    }
    const rows = shown.map((d) => h('tr', null,
      h('td', { 'data-label': '成员' }, h('div', null, String(d.user_name || '')),
        h('div', { className: 'muted small' }, String(d.user_email || ''))),
      h('td', { 'data-label': 'Device ID' }, h('code', { className: 'device-id' }, String(d.device_id || '')), ' ',
        h('button', { type: 'button', className: 'btn ghost small', onclick: () => copyText(String(d.device_id || '')) },
          '复制')),
      h('td', { 'data-label': '状态' }, S.badgeNode(d.is_active ? 'active' : 'inactive')),
      h('td', { className: 'actions' },
        h('button', { type: 'button', className: 'btn secondary small', onclick: () => openDeviceFormModal(d) }, '编辑'),
        h('button', { type: 'button', className: 'btn ' + (d.is_active ? 'danger' : 'primary') + ' small',
          onclick: () => toggleDevice(d) }, d.is_active ? '停用' : '启用'))));
    return h('div', { className: 'table-wrap' }, h('table', { className: 'table stack', id: 'devicesTable' },
      h('thead', null, h('tr', null, h('th', null, '成员'), h('th', null, 'Syncthing Device ID'), h('th', null, '状态'),
        h('th', null, '操作'))),
      h('tbody', null, rows)));
  }

  function renderDevices(devices, peers, peersError) {
    const active = devices.filter((d) => d.is_active).length;
    const unregistered = peers ? peers.unregistered : 0;
    $('devicesContent').replaceChildren(
      helpCard(),
      h('div', { className: 'stat-grid' },
        statCard('已登记设备', devices.length),
        statCard('启用中', active),
        statCard('待登记', unregistered, unregistered > 0 ? 'warning' : '')),
      peersPanel(peers, peersError),
      h('div', { className: 'section-head' },
        h('h3', { className: 'section-title' }, '已登记成员'),
        h('button', { type: 'button', className: 'btn secondary small', onclick: retryPeers }, '刷新 Syncthing 列表')),
      devicesTable(devices));
  }

  // field is a labelled input with the place for its error text.
  function field(label, input) {
    const error = h('span', { className: 'field-error', role: 'alert', hidden: true });
    const id = 'devfield-' + (input.name || Math.random().toString(36).slice(2));
    error.id = id + '-error';
    input.setAttribute('aria-describedby', error.id);
    return h('label', { className: 'form-field' }, h('span', { className: 'form-label' }, label), input, error);
  }

  // markField shows (or, with an empty text, clears) an input's error.
  function markField(input, text) {
    const error = document.getElementById(input.getAttribute('aria-describedby'));
    input.classList.toggle('invalid', !!text);
    if (text) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
    if (error) {
      error.textContent = text || '';
      error.hidden = !text;
    }
  }

  const BAD_ID_TEXT = 'Device ID 格式无效：应为 Syncthing 显示的 8 组 7 位字符（含校验位）';
  const BAD_EMAIL_TEXT = '邮箱格式无效';

  // openDeviceFormModal shows the registration form (device null) or the
  // edit form; presetId fills the id of a new registration.
  async function openDeviceFormModal(device, presetId) {
    const editing = !!device;
    let peers = null;
    try { peers = await fetchPeers(); } catch (_) { peers = peersCache(); }

    const idInput = h('input', {
      className: 'input mono', name: 'device_id', required: true,
      placeholder: 'ABCDEFG-HIJKLMN-OPQRSTU-VWXYZ23-4567ABC-DEFGHIJ-KLMNOPQ-RSTUVWX',
      value: editing ? String(device.device_id || '') : (presetId || ''), readOnly: editing,
    });
    const nameInput = h('input', {
      className: 'input', name: 'user_name', required: true, placeholder: '与 Git 作者名一致',
      value: editing ? String(device.user_name || '') : '',
    });
    const emailInput = h('input', {
      className: 'input', name: 'user_email', type: 'email', required: true, placeholder: 'name@example.com',
      value: editing ? String(device.user_email || '') : '',
    });
    const activeInput = h('input', { type: 'checkbox', name: 'is_active', checked: !(editing && !device.is_active) });

    const form = h('div', { className: 'device-form' });
    if (!editing && peers && peers.peers.length) {
      const select = h('select', { className: 'input', name: 'peer',
        onchange: (ev) => { if (ev.target.value) idInput.value = ev.target.value; } },
      h('option', { value: '' }, '— 手动输入 Device ID —'),
      peers.peers.filter((p) => !p.registered).map((p) => h('option', { value: String(p.device_id || '') },
        p.name ? String(p.name) + ' · ' + String(p.device_id || '') : String(p.device_id || ''))));
      form.appendChild(field('从 Syncthing 选择设备', select));
      form.appendChild(h('p', { className: 'muted small' }, '下拉列表来自 Syncthing 已配置的远程设备；也可在下方手动粘贴 ID。'));
    }
    form.appendChild(field('Syncthing Device ID', idInput));
    form.appendChild(field('成员姓名', nameInput));
    form.appendChild(field('成员邮箱', emailInput));
    form.appendChild(h('label', { className: 'switch-row' }, activeInput,
      h('span', null, '启用溯源（停用后不再用于 Git 作者映射）')));

    const save = async () => {
      const deviceId = idInput.value.trim();
      const userName = nameInput.value.trim();
      const userEmail = emailInput.value.trim();
      if (!deviceId || !userName || !userEmail) {
        S.toast('请填写 Device ID、姓名和邮箱', 'warning');
        return false;
      }
      const canonical = editing ? deviceId : canonicalDeviceId(deviceId);
      markField(idInput, canonical ? '' : BAD_ID_TEXT);
      markField(emailInput, plausibleEmail(userEmail) ? '' : BAD_EMAIL_TEXT);
      if (!canonical || !plausibleEmail(userEmail)) {
        S.toast(!canonical ? BAD_ID_TEXT : BAD_EMAIL_TEXT, 'warning');
        return false;
      }
      try {
        if (editing) {
          await S.request('PUT', '/devices/' + encodeURIComponent(device.id),
            { user_name: userName, user_email: userEmail, is_active: activeInput.checked });
          S.toast('设备已更新', 'success', S.TOAST_MS.brief);
        } else {
          await S.request('POST', '/devices',
            { device_id: canonical, user_name: userName, user_email: userEmail, is_active: activeInput.checked });
          S.toast('设备已登记', 'success', S.TOAST_MS.brief);
        }
      } catch (err) {
        const text = S.errorText(err) || '保存失败';
        // The server's refusal marks its field.
        if (/Device ID/.test(text)) markField(idInput, text);
        else if (/邮箱/.test(text)) markField(emailInput, text);
        S.toast(text, 'error');
        return false;
      }
      setPeersCache(null);
      loadDevices();
      return true;
    };
    S.showModal(editing ? '编辑设备绑定' : '登记 Syncthing 设备', form, [
      { label: '取消', className: 'secondary' },
      { label: '保存', className: 'primary', onClick: save },
    ]);
  }

  window.APP.registerPage('devices', loadDevices);
  window.APP.openDeviceFormModal = openDeviceFormModal;
  window.APP.canonicalDeviceId = canonicalDeviceId;
})();
