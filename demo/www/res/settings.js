// The settings page: the Wi-Fi records (configuration object 50) edited one
// by one, and the port forwarding rules (object 51) listed, added and removed.
// A save or a remove names the record by what the page showed: the list is
// read again first, and a record that changed or went away meanwhile (in
// another window, say) is never touched; the page says so and shows the list
// as it now is.
'use strict';

(function () {
  var Z = zezez;
  var t = Z.t;
  var WIFI = { id: 50, fields: 6 }; // band, name, security, channel, on, key
  var FORWARDING = { id: 51, fields: 6 }; // name, protocol, outside port, address, port, on
  var SECURITY = [['none', 'security_open'], ['wpa2-psk', 'security_wpa2'],
    ['wpa2-wpa3', 'security_wpa23'], ['wpa3-sae', 'security_wpa3']];
  var CHANNELS = {
    '2.4GHz': ['auto', '1', '2', '3', '4', '5', '6', '7', '8', '9', '10', '11', '12', '13'],
    '5GHz': ['auto', '36', '40', '44', '48', '52', '56', '60', '64', '100', '104', '108', '112']
  };
  var home = null; // the home network's addressed service, from the last read

  function read() {
    return Z.api([Z.readRecords(WIFI.id, WIFI.fields), Z.readRecords(FORWARDING.id, FORWARDING.fields)])
      .then(function (reply) {
        var network = Z.homeNetwork(reply.rpcWAN);
        if (network) home = network.service;
        Z.$('loaded').textContent = t('read_at', { time: Z.time(new Date()) });
        return { wifi: Z.records(reply.rq[0], WIFI.fields), rules: Z.records(reply.rq[1], FORWARDING.fields) };
      });
  }

  // ---- Checks ---------------------------------------------------------------
  // Fields travel '|'-separated, so a field can never hold '|'.
  function travels(fields) {
    return fields.every(function (f) { return String(f).indexOf('|') < 0; });
  }

  // A port as a number, or null.
  function port(text) {
    if (!/^[0-9]{1,5}$/.test(text)) return null;
    var n = Number(text);
    return n >= 1 && n <= 65535 ? n : null;
  }

  // A dotted IPv4 address as a number, or null.
  function ipv4(text) {
    var m = /^(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})$/.exec(text || '');
    if (!m) return null;
    var n = 0;
    for (var k = 1; k <= 4; k++) {
      if (Number(m[k]) > 255) return null;
      n = n * 256 + Number(m[k]);
    }
    return n;
  }

  function dotted(n) {
    return [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255].join('.');
  }

  // Why a forwarding target is not a device of the home network, or null.
  function lanProblem(text) {
    var address = ipv4(text);
    if (address === null) return t('address_bad');
    var router = home && ipv4(home.ip);
    var mask = home && ipv4(home.netmask);
    if (router === null || mask === null || !home) {
      // Without the snapshot: the private ranges, where home networks live.
      var ok = (address >>> 24) === 10 || (address >>> 20) === 0xac1 || (address >>> 16) === 0xc0a8;
      return ok ? null : t('address_not_home', { address: text });
    }
    var network = (router & mask) >>> 0;
    var broadcast = (network | ~mask) >>> 0;
    if (address === router) return t('address_router', { address: text });
    if (((address & mask) >>> 0) !== network || address === network || address === broadcast) {
      var first = router === network + 1 ? network + 2 : network + 1;
      return t('address_outside', { address: text, first: dotted(first), last: dotted(broadcast - 1) });
    }
    return null;
  }

  function protocolName(p) {
    return p === 'both' ? t('tcp_and_udp') : String(p || '').toUpperCase();
  }

  // The rule that already forwards this outside port for one of the same
  // protocols, or null.
  function clash(rules, rule) {
    for (var k = 0; k < rules.length; k++) {
      var r = rules[k];
      var shared = r[1] === rule[1] || r[1] === 'both' || rule[1] === 'both';
      if (shared && port(r[2] || '') === port(rule[2])) return r;
    }
    return null;
  }

  // Marks the field that a message is about, and moves there.
  function flag(input) {
    Array.prototype.forEach.call(document.querySelectorAll('[aria-invalid]'), function (n) {
      n.removeAttribute('aria-invalid');
    });
    if (input) {
      input.setAttribute('aria-invalid', 'true');
      input.focus();
    }
  }

  // ---- Wi-Fi ----------------------------------------------------------------
  function option(value, label, selected) {
    var o = Z.el('option', { value: value, text: label });
    if (selected) o.selected = true;
    return o;
  }

  function wifiProblem(name, security, key) {
    var bytes = new TextEncoder().encode(name).length;
    if (bytes < 1 || bytes > 32) return ['ssid', t('ssid_length', { bytes: bytes })];
    if (security !== 'none') {
      if (key.length < 8 || key.length > 63) return ['key', t('key_length', { count: key.length })];
      if (!/^[\x20-\x7e]*$/.test(key)) return ['key', t('key_chars')];
    }
    if (!travels([name, key])) return [name.indexOf('|') >= 0 ? 'ssid' : 'key', t('bar_char')];
    return null;
  }

  // What the owner is asked before a save that cuts devices off: a network
  // that becomes open takes anyone within reach, and a new name, security or
  // password drops every connected device (perhaps the one in the owner's
  // hand) until it is connected again. Resolves to true when the save goes on.
  function question(record, fields, band) {
    var opens = fields[2] === 'none' && record[2] !== 'none';
    var reconnect = record[4] === '1' &&
      (fields[1] !== (record[1] || '') || fields[2] !== (record[2] || '') || fields[5] !== (record[5] || ''));
    if (!opens && !reconnect) return Promise.resolve(true);
    return Z.confirm({
      title: t(opens ? 'wifi_open_title' : 'wifi_reconnect_title', { band: band }),
      text: t(opens ? 'wifi_open_text' : 'wifi_reconnect_text', { band: band }),
      warning: opens && reconnect ? t('wifi_reconnect_text', { band: band }) : null,
      ok: t(opens ? 'wifi_open_ok' : 'save_band', { band: band }),
      danger: opens
    });
  }

  function wifiForm(record, index) {
    var band = record[0] || t('radio', { number: index + 1 });
    var prefix = 'wifi' + index + '-';
    var ssid = Z.el('input', { type: 'text', id: prefix + 'ssid', value: record[1] || '', autocomplete: 'off', 'aria-describedby': prefix + 'msg' });
    var security = Z.el('select', { id: prefix + 'security', 'aria-describedby': prefix + 'msg' }, SECURITY.map(function (s) {
      return option(s[0], t(s[1]), s[0] === record[2]);
    }));
    var key = Z.el('input', { type: 'password', id: prefix + 'key', value: record[5] || '', autocomplete: 'off', 'aria-describedby': prefix + 'msg' });
    var show = Z.el('input', { type: 'checkbox', id: prefix + 'show' });
    var channels = CHANNELS[band] || ['auto'];
    if (record[3] && channels.indexOf(record[3]) < 0) channels = channels.concat([record[3]]);
    var channel = Z.el('select', { id: prefix + 'channel', 'aria-describedby': prefix + 'msg' }, channels.map(function (c) {
      return option(c, c === 'auto' ? t('automatic') : c, c === (record[3] || 'auto'));
    }));
    var on = Z.el('input', { type: 'checkbox', id: prefix + 'on' });
    on.checked = record[4] === '1';
    var msg = Z.el('div', { class: 'msg', id: prefix + 'msg', role: 'status' });
    // Both radios' forms have the same fields: each name says its band.
    var label = function (node, text) {
      return Z.el('label', node.type === 'checkbox' ? { class: 'check' } : { for: node.id },
        (node.type === 'checkbox' ? [node] : []).concat([text, Z.el('span', { class: 'hidden-label', text: ' ' + band })]));
    };
    var save = Z.el('button', { type: 'submit', id: prefix + 'save', text: t('save_band', { band: band }) });
    var inputs = { ssid: ssid, key: key };

    function keyState() { key.disabled = security.value === 'none'; }
    keyState();
    security.addEventListener('change', keyState);
    show.addEventListener('change', function () { key.type = show.checked ? 'text' : 'password'; });

    var form = Z.el('form', { class: 'wifi', novalidate: '' }, [
      Z.el('h3', { text: band }),
      label(on, t('network_on')),
      label(ssid, t('ssid_label')), ssid,
      label(security, t('security')), security,
      label(key, t('wifi_password')), key,
      label(show, t('show_password')),
      label(channel, t('channel')), channel,
      save, msg
    ]);
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var fields = [record[0] || '', ssid.value.trim(), security.value, channel.value, on.checked ? '1' : '0',
        security.value === 'none' ? '' : key.value];
      var problem = wifiProblem(fields[1], fields[2], fields[5]);
      if (problem) { flag(inputs[problem[0]]); Z.message(msg, problem[1], false); return; }
      flag(null);
      question(record, fields, band).then(function (yes) {
        if (yes) store(fields);
      });
    });

    function store(fields) {
      save.disabled = true;
      msg.className = 'msg';
      msg.textContent = t('saving');
      read().then(function (state) {
        var pos = Z.findRecord(state.wifi, record);
        if (pos < 0) {
          showWifi(state.wifi);
          Z.message(Z.$('wifi-msg'), t('wifi_changed', { band: band }), false);
          return;
        }
        return Z.api([Z.writeRecord(WIFI.id, WIFI.fields, pos, fields)], { save: true }).then(function (reply) {
          var status = reply.rq[0] ? reply.rq[0].status : 0;
          if (status === 20) {
            record = fields;
            Z.message(msg, t('saved'), true);
          } else {
            Z.message(msg, t('refused_status', { status: status }), false);
          }
        });
      }).catch(function (err) {
        Z.message(msg, err.message, false);
      }).then(function () { save.disabled = false; });
    }
    return Z.el('div', {}, [form]);
  }

  function showWifi(records) {
    var box = Z.clear(Z.$('wifi-forms'));
    Z.$('wifi-msg').textContent = '';
    if (!records.length) box.appendChild(Z.el('p', { text: t('no_wifi') }));
    records.forEach(function (r, index) { box.appendChild(wifiForm(r, index)); });
  }

  // ---- Port forwarding ------------------------------------------------------
  function describe(rule) {
    return t('rule_text', { name: rule[0] || '', protocol: protocolName(rule[1]), outside: rule[2] || '',
      address: rule[3] || '', port: rule[4] || '' });
  }

  // A name for screen readers that the eye takes from the row: "Remove" and
  // the rule's name.
  function named(text, name) {
    return [text, Z.el('span', { class: 'hidden-label', text: ' ' + name })];
  }

  // After the list is drawn again, focus goes where the owner was: the same
  // control of the rule at that place, else the list's message.
  function refocus(index, which) {
    var rows = document.querySelectorAll('#forwarding tr[data-rule]');
    var row = rows[Math.min(index, rows.length - 1)];
    var target = row && row.querySelector(which);
    if (target) target.focus();
    else Z.$('forward-list-msg').focus();
  }

  function removeRule(rule, button, index) {
    var msg = Z.$('forward-list-msg');
    Z.confirm({ title: t('remove_title'), text: describe(rule), ok: t('remove'), danger: true }).then(function (yes) {
      if (!yes) { button.focus(); return; }
      button.disabled = true;
      msg.className = 'msg';
      msg.textContent = t('removing');
      return read().then(function (state) {
        var pos = Z.findRecord(state.rules, rule);
        if (pos < 0) {
          showForwarding(state.rules);
          Z.message(msg, t('rule_changed', { name: rule[0] || '' }), false);
          refocus(index, 'button.danger');
          return;
        }
        return Z.api([Z.deleteRecord(FORWARDING.id, FORWARDING.fields, pos, rule)], { save: true })
          .then(function (reply) {
            var status = reply.rq[0] ? reply.rq[0].status : 0;
            return read().then(function (after) {
              showForwarding(after.rules);
              if (status === 20) Z.message(msg, t('rule_removed', { name: rule[0] || '' }), true);
              else Z.message(msg, t('refused_status', { status: status }), false);
              refocus(index, 'button.danger');
            });
          });
      });
    }).catch(function (err) {
      button.disabled = false;
      Z.message(msg, err.message, false);
    });
  }

  // Writes `fields` over the rule the page showed as `rule`: the list is read
  // again, the rule must stand there unchanged, and the new fields must pass
  // the checks a new rule passes against every other rule. Resolves to true
  // once the device saved it.
  function replaceRule(rule, fields, msg, inputs, done) {
    var problem = fields[5] === '1' || inputs ? ruleProblem(fields, inputs) : null;
    if (problem) { flag(problem[0]); Z.message(msg, problem[1], false); return Promise.resolve(false); }
    flag(null);
    fields[2] = String(port(fields[2]) || fields[2]);
    fields[4] = String(port(fields[4]) || fields[4]);
    return read().then(function (state) {
      var pos = Z.findRecord(state.rules, rule);
      if (pos < 0) {
        editing = null;
        showForwarding(state.rules);
        Z.message(Z.$('forward-list-msg'), t('rule_changed_save', { name: rule[0] || '' }), false);
        return false;
      }
      var others = state.rules.filter(function (r, k) { return k !== pos; });
      var other = clash(others, fields);
      if (other) {
        flag(inputs && inputs.ext);
        Z.message(msg, t('port_clash', { port: fields[2], protocol: protocolName(other[1]), name: other[0] || '' }), false);
        return false;
      }
      return Z.api([Z.writeRecord(FORWARDING.id, FORWARDING.fields, pos, fields)], { save: true }).then(function (reply) {
        var status = reply.rq[0] ? reply.rq[0].status : 0;
        if (status !== 20) { Z.message(msg, t('refused_status', { status: status }), false); return false; }
        editing = null;
        return read().then(function (after) {
          showForwarding(after.rules);
          Z.message(Z.$('forward-list-msg'), done, true);
          return true;
        });
      });
    });
  }

  function switchRule(rule, box, index) {
    var fields = rule.slice();
    fields[5] = box.checked ? '1' : '0';
    box.disabled = true;
    var msg = Z.$('forward-list-msg');
    replaceRule(rule, fields, msg, null, t(box.checked ? 'rule_on' : 'rule_off', { name: rule[0] || '' }))
      .then(function (saved) {
        if (!saved && document.body.contains(box)) { box.checked = !box.checked; box.disabled = false; }
        refocus(index, 'input.switch');
      }, function (err) {
        box.checked = !box.checked;
        box.disabled = false;
        Z.message(msg, err.message, false);
      });
  }

  // The rule being edited, as the page showed it, or null.
  var editing = null;

  // The edit form that takes a rule's row: the fields of a new rule.
  function editForm(rule, index) {
    var input = function (id, value, mode) {
      var attrs = { type: 'text', id: id, value: value || '', 'aria-describedby': 'edit-msg' };
      if (mode) attrs.inputmode = mode;
      return Z.el('input', attrs);
    };
    var inputs = {
      name: input('edit-name', rule[0]),
      ext: input('edit-ext', rule[2], 'numeric'),
      ip: input('edit-ip', rule[3], 'decimal'),
      int: input('edit-int', rule[4], 'numeric')
    };
    inputs.name.setAttribute('maxlength', '32');
    var proto = Z.el('select', { id: 'edit-proto', 'aria-describedby': 'edit-msg' }, [['tcp', 'TCP'], ['udp', 'UDP'], ['both', t('tcp_and_udp')]].map(function (p) {
      return option(p[0], p[1], p[0] === rule[1]);
    }));
    var field = function (node, key) {
      return Z.el('div', {}, [Z.el('label', { for: node.id }, named(t(key), rule[0] || '')), node]);
    };
    var msg = Z.el('div', { class: 'msg', id: 'edit-msg', role: 'status' });
    var save = Z.el('button', { type: 'submit', text: t('save_rule') });
    var cancel = Z.el('button', { type: 'button', class: 'secondary', text: t('cancel') });
    var form = Z.el('form', { id: 'edit-rule', novalidate: '' }, [
      Z.el('h3', { text: t('edit_rule', { name: rule[0] || '' }) }),
      Z.el('div', { class: 'row' }, [field(inputs.name, 'rule_name'), field(proto, 'protocol'),
        field(inputs.ext, 'outside_port'), field(inputs.ip, 'to_address'), field(inputs.int, 'to_port')]),
      Z.el('div', { class: 'actions' }, [save, cancel]), msg
    ]);
    cancel.addEventListener('click', function () {
      editing = null;
      read().then(function (state) { showForwarding(state.rules); refocus(index, 'button.edit'); },
        function (err) { Z.message(msg, err.message, false); });
    });
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var fields = [inputs.name.value.trim(), proto.value, inputs.ext.value.trim(), inputs.ip.value.trim(),
        inputs.int.value.trim(), rule[5] || '0'];
      save.disabled = true;
      replaceRule(rule, fields, msg, inputs, t('rule_saved', { name: fields[0] })).then(function (saved) {
        if (saved) refocus(index, 'button.edit');
        else save.disabled = false;
      }, function (err) {
        save.disabled = false;
        Z.message(msg, err.message, false);
      });
    });
    return form;
  }

  function showForwarding(rules) {
    var box = Z.clear(Z.$('forwarding'));
    if (!rules.length) { box.appendChild(Z.el('p', { text: t('no_rules') })); return; }
    var edited = editing ? Z.findRecord(rules, editing) : -1;
    if (edited < 0) editing = null;
    var headers = [t('rule_name'), t('protocol'), t('outside_port'), t('to_address'), t('to_port'), t('active'),
      Z.el('span', { class: 'hidden-label', text: t('rule_actions') })];
    box.appendChild(Z.table(headers, rules.map(function (r, index) {
      var name = r[0] || '';
      if (index === edited) {
        var cell = Z.el('td', { class: 'edit', colspan: String(headers.length) }, [editForm(r, index)]);
        return { attrs: { 'data-rule': name, 'data-editing': '1' }, cells: [cell] };
      }
      var on = Z.el('input', { type: 'checkbox', class: 'switch', 'aria-label': t('rule_switch', { name: name }) });
      on.checked = r[5] === '1';
      on.addEventListener('change', function () { switchRule(r, on, index); });
      var edit = Z.el('button', { type: 'button', class: 'secondary edit' }, named(t('edit'), name));
      edit.addEventListener('click', function () {
        editing = r;
        showForwarding(rules);
        Z.$('edit-name').focus();
      });
      var remove = Z.el('button', { type: 'button', class: 'danger' }, named(t('remove'), name));
      remove.addEventListener('click', function () { removeRule(r, remove, index); });
      return { attrs: { 'data-rule': name }, cells: [
        name, protocolName(r[1]), r[2] || '', r[3] || '', r[4] || '',
        Z.el('label', { class: 'check' }, [on, Z.pill(r[5] === '1' ? t('on') : t('off'), r[5] === '1' ? 'ok' : '')]),
        Z.el('span', { class: 'rule-actions' }, [edit, remove])] };
    }), { class: 'cards' }));
  }

  function load() {
    return read().then(function (state) {
      showWifi(state.wifi);
      showForwarding(state.rules);
    }, function (err) {
      Z.$('loaded').textContent = err.message;
    });
  }

  // The first problem of a rule as [input, text], or null; inputs are the
  // form's fields (name, ext, ip, int), or null for a rule switched on.
  function ruleProblem(fields, inputs) {
    var at = function (key) { return inputs ? inputs[key] : null; };
    if (!fields[0]) return [at('name'), t('rule_name_missing')];
    if (!travels(fields)) return [at('name'), t('bar_char')];
    if (port(fields[2]) === null) return [at('ext'), t('outside_port_bad')];
    var address = lanProblem(fields[3]);
    if (address) return [at('ip'), address];
    if (port(fields[4]) === null) return [at('int'), t('to_port_bad')];
    return null;
  }
  var NEW_RULE = { name: Z.$('fw-name'), ext: Z.$('fw-ext'), ip: Z.$('fw-ip'), int: Z.$('fw-int') };

  Z.$('forward-add').addEventListener('submit', function (e) {
    e.preventDefault();
    var msg = Z.$('forward-msg');
    var fields = [Z.$('fw-name').value.trim(), Z.$('fw-proto').value, Z.$('fw-ext').value.trim(),
      Z.$('fw-ip').value.trim(), Z.$('fw-int').value.trim(), '1'];
    var problem = ruleProblem(fields, NEW_RULE);
    if (problem) { flag(problem[0]); Z.message(msg, problem[1], false); return; }
    flag(null);
    fields[2] = String(port(fields[2]));
    fields[4] = String(port(fields[4]));
    // Checked against the rules as they are now, not as the page last showed them.
    read().then(function (state) {
      showForwarding(state.rules);
      var other = clash(state.rules, fields);
      if (other) {
        flag(Z.$('fw-ext'));
        Z.message(msg, t('port_clash', { port: fields[2], protocol: protocolName(other[1]), name: other[0] || '' }), false);
        return;
      }
      return Z.api([Z.writeRecord(FORWARDING.id, FORWARDING.fields, -1, fields)], { save: true }).then(function (reply) {
        var status = reply.rq[0] ? reply.rq[0].status : 0;
        if (status !== 20) { Z.message(msg, t('refused_status', { status: status }), false); return; }
        Z.$('forward-add').reset();
        return read().then(function (after) {
          showForwarding(after.rules);
          Z.message(msg, t('rule_added', { name: fields[0] }), true);
        });
      });
    }).catch(function (err) { Z.message(msg, err.message, false); });
  });

  load();
})();
