/*
 * Builds the HTML of a one-page admin client and puts the caller's nonce into it. The page's
 * script signs in as a superuser, keeps the token in sessionStorage and sends it as a bearer
 * header with later API calls; a 401 answer to such a call drops the token and brings back the
 * login form. From there the user goes from the collection list to a page of up to 30 records and
 * on to a single record, with one state object holding the collection, page, filter and sort.
 * RenderAdminPage copies the constant template and changes nothing but the nonce.
 */
#include "recordbase/admin_page.h"

namespace lorvane::recordbase {
namespace {

// Marks the places in kPage that take the nonce: the style element and the script element. It must
// be spelled the same here and in the template, or the literal text reaches the browser and a
// nonce-based Content-Security-Policy blocks both. A nonce covers elements, not attributes, so the
// template has no style attributes or onclick handlers: visibility is switched through the hidden
// class and listeners are added from script. The raw string's delimiter is the word page, so the
// template cannot contain a closing parenthesis directly followed by that word and a double quote.
constexpr std::string_view kNoncePlaceholder = "{{nonce}}";

// Everything the page shows from the API goes through textContent or
// element attributes set from script, never through innerHTML.
constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<link rel="icon" href="data:,">
<title>RecordBase admin</title>
<style nonce="{{nonce}}">
  * { box-sizing: border-box; }
  body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: #1d2330; background: #f4f5f7; }
  header { display: flex; align-items: center; gap: 12px; padding: 10px 16px; background: #1d2330; color: #fff; }
  header h1 { font-size: 16px; margin: 0; flex: 1; }
  button { font: inherit; padding: 4px 10px; border: 1px solid #9aa3b5; border-radius: 4px; background: #fff; cursor: pointer; }
  button:disabled { opacity: .5; cursor: default; }
  input { font: inherit; padding: 4px 8px; border: 1px solid #9aa3b5; border-radius: 4px; }
  .hidden { display: none !important; }
  .error { color: #b3261e; min-height: 1.4em; }
  #login { max-width: 320px; margin: 80px auto; padding: 20px; background: #fff; border-radius: 6px; }
  #login label { display: block; margin: 10px 0 4px; }
  #login input { width: 100%; }
  #login button { margin-top: 14px; width: 100%; }
  #main { display: flex; min-height: calc(100vh - 44px); }
  #collections { width: 220px; padding: 12px; background: #fff; border-right: 1px solid #dde1e8; }
  #collections h2, #records h2 { font-size: 14px; margin: 0 0 8px; }
  #collection-list { list-style: none; margin: 0; padding: 0; }
  #collection-list button { width: 100%; text-align: left; margin-bottom: 4px; border-color: transparent; }
  #collection-list button.active { border-color: #1d2330; font-weight: 600; }
  #records { flex: 1; padding: 12px; overflow: auto; }
  .toolbar { display: flex; gap: 8px; align-items: center; margin-bottom: 10px; flex-wrap: wrap; }
  .toolbar input { flex: 1; min-width: 180px; }
  table { border-collapse: collapse; width: 100%; background: #fff; }
  th, td { text-align: left; padding: 5px 8px; border-bottom: 1px solid #e6e8ee; white-space: nowrap; max-width: 260px; overflow: hidden; text-overflow: ellipsis; }
  tbody tr { cursor: pointer; }
  tbody tr:hover { background: #eef2fb; }
  tbody tr.selected { background: #dde6fa; }
  #detail { margin-top: 12px; padding: 10px; background: #fff; border: 1px solid #dde1e8; white-space: pre-wrap; word-break: break-word; font: 12px/1.4 ui-monospace, monospace; }
</style>
</head>
<body>
<header>
  <h1>RecordBase admin</h1>
  <span id="who"></span>
  <button id="sign-out" type="button" class="hidden">Sign out</button>
</header>

<form id="login" class="hidden" method="post" autocomplete="on">
  <label for="email">E-mail</label>
  <input id="email" name="email" type="email" autocomplete="username" required>
  <label for="password">Password</label>
  <input id="password" name="password" type="password" autocomplete="current-password" required>
  <button type="submit">Sign in</button>
  <p id="login-error" class="error"></p>
</form>

<div id="main" class="hidden">
  <nav id="collections">
    <h2>Collections</h2>
    <ul id="collection-list"></ul>
  </nav>
  <section id="records">
    <h2 id="records-title">Select a collection</h2>
    <form id="query" class="toolbar hidden" method="post">
      <input id="filter" type="text" placeholder="Filter, e.g. status = &quot;failed&quot; &amp;&amp; size > 10" spellcheck="false">
      <input id="sort" type="text" placeholder="Sort, e.g. -created" spellcheck="false">
      <button type="submit">Apply</button>
      <button id="prev" type="button">&larr;</button>
      <span id="page-info"></span>
      <button id="next" type="button">&rarr;</button>
    </form>
    <p id="records-error" class="error"></p>
    <table id="table" class="hidden"><thead><tr id="head"></tr></thead><tbody id="rows"></tbody></table>
    <pre id="detail" class="hidden"></pre>
  </section>
</div>

<script nonce="{{nonce}}">
(function () {
  'use strict';

  // The page lives at "<prefix>/_/"; the API is at "<prefix>/api/...".
  var base = location.pathname.replace(/_\/[\s\S]*$/, '');
  if (base.slice(-1) !== '/') base = base.replace(/[^\/]*$/, '');

  var TOKEN = 'recordbase.admin.token';
  var WHO = 'recordbase.admin.email';
  var PER_PAGE = 30;
  var MAX_COLUMNS = 6;

  var state = { collections: [], current: null, page: 1, totalPages: 0, filter: '', sort: '' };

  function $(id) { return document.getElementById(id); }
  function show(node, on) { node.classList.toggle('hidden', !on); }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function cell(tag, text) {
    var node = document.createElement(tag);
    node.textContent = text;
    return node;
  }
  function display(value) {
    if (value === null || value === undefined) return '';
    var text = typeof value === 'string' ? value : JSON.stringify(value);
    return text.length > 120 ? text.slice(0, 120) + '\u2026' : text;
  }

  function api(method, path, body) {
    var headers = { 'Accept': 'application/json' };
    var token = sessionStorage.getItem(TOKEN);
    if (token) headers['Authorization'] = 'Bearer ' + token;
    var init = { method: method, headers: headers, credentials: 'same-origin', cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(base + path, init).then(function (res) {
      return res.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        if (res.status === 401 && token) signOut();
        if (!res.ok) throw new Error((data && data.message) || ('HTTP ' + res.status));
        return data;
      });
    });
  }

  function signOut() {
    sessionStorage.removeItem(TOKEN);
    sessionStorage.removeItem(WHO);
    state.current = null;
    render();
  }

  function render() {
    var signedIn = !!sessionStorage.getItem(TOKEN);
    show($('login'), !signedIn);
    show($('main'), signedIn);
    show($('sign-out'), signedIn);
    $('who').textContent = signedIn ? (sessionStorage.getItem(WHO) || '') : '';
    if (signedIn) loadCollections();
  }

  $('login').addEventListener('submit', function (ev) {
    ev.preventDefault();
    $('login-error').textContent = '';
    api('POST', 'api/collections/_superusers/auth-with-password', {
      identity: $('email').value,
      password: $('password').value
    }).then(function (data) {
      sessionStorage.setItem(TOKEN, data.token);
      sessionStorage.setItem(WHO, (data.record && data.record.email) || '');
      $('password').value = '';
      render();
    }).catch(function (err) {
      $('login-error').textContent = err.message;
    });
  });

  $('sign-out').addEventListener('click', signOut);

  function loadCollections() {
    api('GET', 'api/collections').then(function (data) {
      state.collections = (data && data.items) || [];
      var list = $('collection-list');
      clear(list);
      state.collections.forEach(function (c) {
        var item = document.createElement('li');
        var button = cell('button', c.name);
        button.type = 'button';
        if (state.current && state.current.name === c.name) button.className = 'active';
        button.addEventListener('click', function () { openCollection(c); });
        item.appendChild(button);
        list.appendChild(item);
      });
    }).catch(function (err) {
      $('records-error').textContent = err.message;
    });
  }

  function openCollection(c) {
    state.current = c;
    state.page = 1;
    state.filter = '';
    state.sort = '';
    $('filter').value = '';
    $('sort').value = '';
    $('records-title').textContent = c.name;
    Array.prototype.forEach.call($('collection-list').querySelectorAll('button'), function (b) {
      b.className = b.textContent === c.name ? 'active' : '';
    });
    show($('query'), true);
    show($('detail'), false);
    loadRecords();
  }

  function columnsOf(c) {
    var names = ['id'];
    (c.fields || []).forEach(function (f) {
      if (!f.hidden && names.length < MAX_COLUMNS) names.push(f.name);
    });
    return names;
  }

  function loadRecords() {
    var c = state.current;
    if (!c) return;
    $('records-error').textContent = '';
    var query = 'page=' + state.page + '&perPage=' + PER_PAGE +
        '&filter=' + encodeURIComponent(state.filter) + '&sort=' + encodeURIComponent(state.sort);
    api('GET', 'api/collections/' + encodeURIComponent(c.name) + '/records?' + query).then(function (data) {
      if (state.current !== c) return;
      state.totalPages = data.totalPages || 0;
      $('page-info').textContent = 'page ' + data.page + ' of ' + Math.max(state.totalPages, 1) +
          ' (' + data.totalItems + ' records)';
      $('prev').disabled = state.page <= 1;
      $('next').disabled = state.page >= state.totalPages;
      var columns = columnsOf(c);
      var head = $('head');
      clear(head);
      columns.forEach(function (name) { head.appendChild(cell('th', name)); });
      var rows = $('rows');
      clear(rows);
      (data.items || []).forEach(function (record) {
        var tr = document.createElement('tr');
        columns.forEach(function (name) { tr.appendChild(cell('td', display(record[name]))); });
        tr.addEventListener('click', function () {
          Array.prototype.forEach.call(rows.children, function (r) { r.classList.remove('selected'); });
          tr.classList.add('selected');
          showRecord(c, record.id);
        });
        rows.appendChild(tr);
      });
      show($('table'), true);
    }).catch(function (err) {
      $('records-error').textContent = err.message;
    });
  }

  function showRecord(c, id) {
    api('GET', 'api/collections/' + encodeURIComponent(c.name) + '/records/' + encodeURIComponent(id))
      .then(function (record) {
        $('detail').textContent = JSON.stringify(record, null, 2);
        show($('detail'), true);
      }).catch(function (err) {
        $('records-error').textContent = err.message;
      });
  }

  $('query').addEventListener('submit', function (ev) {
    ev.preventDefault();
    state.filter = $('filter').value.trim();
    state.sort = $('sort').value.trim();
    state.page = 1;
    loadRecords();
  });
  $('prev').addEventListener('click', function () {
    if (state.page > 1) { state.page--; loadRecords(); }
  });
  $('next').addEventListener('click', function () {
    if (state.page < state.totalPages) { state.page++; loadRecords(); }
  });

  render();
})();
</script>
</body>
</html>
)page";

}  // namespace

// The nonce is copied as it stands into double-quoted attributes, so it must hold no quote or
// markup characters, and it must match the one in the policy the response is sent with. No path
// prefix is passed in, because the script works out the API root from its own address. At "/pb/_/"
// it cuts from "_/" on and gets "/pb/"; at "/pb/_", without the final slash, it cuts back to the
// last slash and gets "/pb/" too.
std::string RenderAdminPage(std::string_view nonce) {
  std::string out;
  // Room for the template and one nonce per placeholder, so filling the string needs no further
  // allocation. It is slightly generous, as the two nine-character placeholders drop out: with a
  // 24-character nonce the result is 30 characters longer than the template, and 48 are reserved.
  // A third placeholder would still be filled; only this estimate could fall short.
  out.reserve(kPage.size() + 2 * nonce.size());
  // Start of the template text not yet copied.
  size_t from = 0;
  // The search runs over kPage and not over out, so a nonce that contained the placeholder would
  // not be expanded again. For the text "a{{nonce}}b{{nonce}}c" and the nonce "XY", the first
  // match is at 1 and from becomes 10, the second is at 11 and from becomes 20, and the tail "c"
  // completes "aXYbXYc".
  for (size_t at = kPage.find(kNoncePlaceholder); at != std::string_view::npos;
       at = kPage.find(kNoncePlaceholder, from)) {
    // The text between the previous placeholder and this one; for two placeholders side by side
    // the length is 0 and nothing is added.
    out.append(kPage.substr(from, at - from));
    out.append(nonce);
    // Steps over the placeholder itself; searching from at again would find the same match without
    // end.
    from = at + kNoncePlaceholder.size();
  }
  // Copies what follows the last placeholder, here the whole script and the closing tags. Without
  // any placeholder from is still 0 and the full template is copied; if the template ended in one,
  // from would equal kPage.size(), for which substr gives an empty view and does not throw. In
  // that script, loadRecords drops a reply when another collection has been opened meanwhile, so a
  // slow answer cannot fill the table under the wrong title.
  out.append(kPage.substr(from));
  return out;
}

}  // namespace lorvane::recordbase
