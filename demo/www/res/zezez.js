// Shared code of the web interface: talking to the handler and reading its
// replies. Every page loads this file first; it defines the global `zezez`.
'use strict';

var zezez = (function () {
  // The value the handler requires in the X-CSRF-Token header; it is a build
  // setting of the handler (ZEZEZ_CSRF_TOKEN) and must be changed with it.
  var CSRF_TOKEN = 'qolvi';

  // The handler's URL, relative to the page: the templates put its program
  // name into data-cgi on <body>.
  function cgi() {
    return (document.body && document.body.getAttribute('data-cgi')) || 'zezez.cgi';
  }

  // ---- Reading replies ------------------------------------------------------
  // The replies are script object literals rather than strict JSON: member
  // names may stand without quotes ("is_ban: true", "{val0:\"a\"}") and the
  // batch array ends in a "null" element after a trailing comma. This reader
  // takes JSON plus those forms and never evaluates anything.
  function parse(text) {
    var i = 0;
    var n = text.length;

    function fail(what) {
      throw new SyntaxError('reply: ' + what + ' at ' + i);
    }
    function space() {
      while (i < n) {
        var c = text.charCodeAt(i);
        if (c === 32 || c === 9 || c === 10 || c === 13) i++;
        else break;
      }
    }
    function string() {
      var quote = text[i++];
      var out = '';
      while (i < n) {
        var c = text[i++];
        if (c === quote) return out;
        if (c !== '\\') { out += c; continue; }
        var e = text[i++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'u':
            out += String.fromCharCode(parseInt(text.substr(i, 4), 16));
            i += 4;
            break;
          default: out += e;
        }
      }
      fail('unterminated string');
    }
    function word() {
      var start = i;
      while (i < n && /[A-Za-z0-9_$.+\-]/.test(text[i])) i++;
      if (start === i) fail('unexpected character');
      return text.slice(start, i);
    }
    function value() {
      space();
      var c = text[i];
      if (c === '{') return object();
      if (c === '[') return array();
      if (c === '"' || c === "'") return string();
      var w = word();
      if (w === 'true') return true;
      if (w === 'false') return false;
      if (w === 'null') return null;
      var num = Number(w);
      if (isNaN(num)) fail('bad value ' + w);
      return num;
    }
    function object() {
      var out = {};
      i++;
      for (;;) {
        space();
        if (text[i] === '}') { i++; return out; }
        var key = text[i] === '"' || text[i] === "'" ? string() : word();
        space();
        if (text[i++] !== ':') fail('expected ":"');
        out[key] = value();
        space();
        if (text[i] === ',') i++;
        else if (text[i] !== '}') fail('expected "," or "}"');
      }
    }
    function array() {
      var out = [];
      i++;
      for (;;) {
        space();
        if (text[i] === ']') { i++; return out; }
        out.push(value());
        space();
        if (text[i] === ',') i++;
        else if (text[i] !== ']') fail('expected "," or "]"');
      }
    }

    var result = value();
    space();
    if (i < n) fail('text after the value');
    return result;
  }

  // Texts the handler passes on from the daemon in the connections snapshot
  // and in resident texts carry every "%" doubled.
  function undouble(v) {
    if (typeof v === 'string') return v.replace(/%%/g, '%');
    if (Array.isArray(v)) return v.map(undouble);
    if (v && typeof v === 'object') {
      var out = {};
      Object.keys(v).forEach(function (k) { out[k] = undouble(v[k]); });
      return out;
    }
    return v;
  }

  // ---- Session and request token -------------------------------------------
  function cookie(name) {
    var parts = document.cookie ? document.cookie.split(';') : [];
    for (var k = 0; k < parts.length; k++) {
      var p = parts[k].replace(/^\s+/, '');
      if (p.indexOf(name + '=') === 0) return p.slice(name.length + 1);
    }
    return null;
  }

  // The request token: the sum of the bytes of the session number, each taken
  // as a signed 8-bit value.
  function token() {
    var sid = cookie('session_num') || '';
    var bytes = new TextEncoder().encode(sid);
    var sum = 0;
    for (var k = 0; k < bytes.length; k++) sum += bytes[k] > 127 ? bytes[k] - 256 : bytes[k];
    return String(sum);
  }

  // The handler decodes "%XX" only ("+" stays "+"), so every value is sent
  // with encodeURIComponent, never as a browser form would send it.
  function encode(fields) {
    return Object.keys(fields).map(function (k) {
      return k + '=' + encodeURIComponent(fields[k]);
    }).join('&');
  }

  function toLogin() {
    var mobile = /(^|&|\?)viewmode=mobile(&|$)/.test(location.search);
    location.replace(cgi() + (mobile ? '?viewmode=mobile' : ''));
  }

  // ---- Status API -----------------------------------------------------------
  // Resident requests, one object each; the names are the res_ parameters
  // without their prefix.
  function readRecords(id, size) {
    return { config_id: id, config_action: 1, struct_size: size };
  }
  // A read as the daemon's text; the handler takes a read only with a field
  // count, even where it does not use it.
  function readText(id) {
    return { config_id: id, config_action: 1, struct_size: 0, json: 1 };
  }
  function writeRecord(id, size, pos, fields) {
    return { config_id: id, config_action: 3, struct_size: size, pos: pos, buf: fields.join('|') };
  }
  function deleteRecord(id, size, pos) {
    return { config_id: id, config_action: 2, struct_size: size, pos: pos };
  }

  // Sends a batch of resident requests and resolves to the reply object, with
  // its "rq" array holding one result per request. A session that is no longer
  // logged in (or an address that got banned) goes back to the login page.
  function api(requests, options) {
    var fields = { v2: 'y', rq: String(requests.length) };
    requests.forEach(function (r, index) {
      Object.keys(r).forEach(function (name) {
        fields['res_' + name + index] = String(r[name]);
      });
    });
    if (options && options.save) fields.res_save = '1';
    fields.tokenget = token();
    return fetch(cgi(), {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: {
        'Content-Type': 'application/x-www-form-urlencoded; charset=UTF-8',
        'X-CSRF-Token': CSRF_TOKEN
      },
      body: encode(fields)
    }).then(function (response) {
      // A refused request gets no reply at all, which the web server turns
      // into an error of its own.
      if (!response.ok) throw new Error('the device refused the request');
      return response.text();
    }).then(function (text) {
      if (text === '') throw new Error('the device refused the request');
      // The ban page is HTML; the login probe form has no batch.
      if (text.charAt(0) === '<') { toLogin(); throw new Error('logged out'); }
      var reply = parse(text);
      if (reply.auth === false && !reply.rq) { toLogin(); throw new Error('logged out'); }
      var results = (reply.rq || []).slice(0, requests.length);
      reply.rq = results.map(function (r) {
        if (r && r.resident !== undefined) r.resident = undouble(r.resident);
        return r;
      });
      if (reply.rpcWAN) reply.rpcWAN = undouble(reply.rpcWAN);
      return reply;
    });
  }

  // Records as arrays of field texts (null for a missing value).
  function records(result, size) {
    return ((result && result.records) || []).map(function (r) {
      var out = [];
      for (var k = 0; k < size; k++) out.push(r['val' + k] === undefined ? null : r['val' + k]);
      return out;
    });
  }

  // ---- Downloads and uploads ------------------------------------------------
  // Asks for a download and saves it under the name the handler gives it.
  // Resolves to that name, or to null when the device had nothing to send.
  function download(action) {
    var url = cgi() + '?' + encode({ v2_action: action, tokenget: token() });
    return fetch(url, { credentials: 'same-origin', cache: 'no-store' }).then(function (response) {
      var disposition = response.headers.get('Content-Disposition') || '';
      var m = /filename="([^"]*)"/.exec(disposition);
      if (!response.ok || !m) return null;
      return response.blob().then(function (blob) {
        var a = document.createElement('a');
        a.href = URL.createObjectURL(blob);
        a.download = m[1];
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(function () { URL.revokeObjectURL(a.href); }, 10000);
        return m[1];
      });
    });
  }

  // Uploads one file as the multipart part `field` (the only part, so it is
  // the last one, as the handler requires). onprogress gets the fraction sent.
  // Resolves to the number the device answered with.
  function upload(field, file, onprogress) {
    return new Promise(function (resolve, reject) {
      var form = new FormData();
      form.append(field, file, file.name);
      var xhr = new XMLHttpRequest();
      xhr.open('POST', cgi());
      xhr.withCredentials = true;
      xhr.upload.onprogress = function (e) {
        if (e.lengthComputable && onprogress) onprogress(e.loaded / e.total);
      };
      xhr.onload = function () {
        var m = /<body>(-?\d+)<\/body>/.exec(xhr.responseText);
        if (m) resolve(Number(m[1]));
        else reject(new Error('the device sent no result'));
      };
      xhr.onerror = function () { reject(new Error('the upload failed')); };
      xhr.send(form);
    });
  }

  // ---- Small DOM helpers ----------------------------------------------------
  function $(id) { return document.getElementById(id); }

  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'text') node.textContent = attrs[k];
      else if (k === 'class') node.className = attrs[k];
      else node.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function (c) {
      if (c !== null && c !== undefined) node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    });
    return node;
  }

  // A definition list from [label, value] rows; rows without a value are left out.
  function kv(rows) {
    var dl = el('dl', { class: 'kv' });
    rows.forEach(function (row) {
      if (row[1] === undefined || row[1] === null || row[1] === '') return;
      dl.appendChild(el('dt', { text: row[0] }));
      var dd = el('dd');
      if (row[1] instanceof Node) dd.appendChild(row[1]);
      else dd.textContent = String(row[1]);
      dl.appendChild(dd);
    });
    return dl;
  }

  function pill(text, kind) {
    return el('span', { class: 'pill' + (kind ? ' ' + kind : ''), text: text });
  }

  function message(node, text, ok) {
    node.textContent = text;
    node.className = 'msg ' + (ok ? 'ok' : 'bad');
  }

  // Ends the session on the device; the reply is the login page and expires
  // the session's cookies.
  function logout(next) {
    location.replace(next + (next.indexOf('?') < 0 ? '?' : '&') +
      'v2_action=logout&tokenget=' + token());
  }

  document.addEventListener('DOMContentLoaded', function () {
    var out = $('logout');
    if (out) out.addEventListener('click', function (e) { e.preventDefault(); logout(out.href); });
  });

  return {
    parse: parse, undouble: undouble, cookie: cookie, token: token, cgi: cgi,
    api: api, records: records, readRecords: readRecords, readText: readText,
    writeRecord: writeRecord, deleteRecord: deleteRecord,
    download: download, upload: upload,
    $: $, el: el, kv: kv, pill: pill, message: message
  };
})();
