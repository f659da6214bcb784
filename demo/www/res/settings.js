// The settings page: the Wi-Fi records (configuration object 50) edited one
// by one, and the port forwarding rules (object 51) listed, added and removed.
'use strict';

(function () {
  var Z = zezez;
  var WIFI = { id: 50, fields: 6 }; // band, name, security, key, channel, on
  var FORWARDING = { id: 51, fields: 6 }; // name, protocol, outside port, address, port, on
  var SECURITY = [['none', 'Open (no password)'], ['wpa2-psk', 'WPA2 personal'],
    ['wpa2-wpa3', 'WPA2/WPA3 personal'], ['wpa3-sae', 'WPA3 personal']];
  var CHANNELS = {
    '2.4GHz': ['auto', '1', '2', '3', '4', '5', '6', '7', '8', '9', '10', '11', '12', '13'],
    '5GHz': ['auto', '36', '40', '44', '48', '52', '56', '60', '64', '100', '104', '108', '112']
  };

  // Fields travel '|'-separated, so a field can never hold '|'.
  function check(fields) {
    for (var k = 0; k < fields.length; k++) {
      if (String(fields[k]).indexOf('|') >= 0) return 'The character | cannot be used.';
    }
    return null;
  }

  function isPort(text) {
    return /^\d{1,5}$/.test(text) && Number(text) >= 1 && Number(text) <= 65535;
  }

  function option(value, label, selected) {
    var o = Z.el('option', { value: value, text: label });
    if (selected) o.selected = true;
    return o;
  }

  function wifiForm(record, pos) {
    var band = record[0] || 'Radio ' + (pos + 1);
    var prefix = 'wifi' + pos + '-';
    var ssid = Z.el('input', { type: 'text', id: prefix + 'ssid', maxlength: '32', value: record[1] || '' });
    var security = Z.el('select', { id: prefix + 'security' }, SECURITY.map(function (s) {
      return option(s[0], s[1], s[0] === record[2]);
    }));
    var key = Z.el('input', { type: 'password', id: prefix + 'key', maxlength: '63', value: record[3] || '', autocomplete: 'off' });
    var channels = CHANNELS[band] || ['auto'];
    if (record[4] && channels.indexOf(record[4]) < 0) channels = channels.concat([record[4]]);
    var channel = Z.el('select', { id: prefix + 'channel' }, channels.map(function (c) {
      return option(c, c === 'auto' ? 'Automatic' : c, c === (record[4] || 'auto'));
    }));
    var on = Z.el('input', { type: 'checkbox', id: prefix + 'on' });
    on.checked = record[5] === '1';
    var msg = Z.el('div', { class: 'msg', id: prefix + 'msg' });
    var save = Z.el('button', { type: 'submit', id: prefix + 'save', text: 'Save ' + band });
    var form = Z.el('form', { class: 'wifi', 'data-pos': String(pos) }, [
      Z.el('h3', { text: band }),
      Z.el('label', { class: 'check' }, [on, 'Network on']),
      Z.el('label', { for: ssid.id, text: 'Network name (SSID)' }), ssid,
      Z.el('label', { for: security.id, text: 'Security' }), security,
      Z.el('label', { for: key.id, text: 'Password' }), key,
      Z.el('label', { for: channel.id, text: 'Channel' }), channel,
      save, msg
    ]);
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var fields = [record[0] || '', ssid.value.trim(), security.value, key.value, channel.value, on.checked ? '1' : '0'];
      var problem = check(fields);
      if (!fields[1]) problem = 'The network needs a name.';
      if (fields[2] !== 'none' && (fields[3].length < 8 || fields[3].length > 63)) problem = 'The password needs 8 to 63 characters.';
      if (problem) { Z.message(msg, problem, false); return; }
      save.disabled = true;
      Z.api([Z.writeRecord(WIFI.id, WIFI.fields, pos, fields)], { save: true }).then(function (reply) {
        var status = reply.rq[0] ? reply.rq[0].status : 0;
        if (status === 20) {
          record = fields;
          Z.message(msg, 'Saved.', true);
        } else {
          Z.message(msg, 'The device refused the change (status ' + status + ').', false);
        }
      }, function (err) {
        Z.message(msg, err.message, false);
      }).then(function () { save.disabled = false; });
    });
    return Z.el('div', {}, [form]);
  }

  function showWifi(records) {
    var box = Z.$('wifi-forms');
    while (box.firstChild) box.removeChild(box.firstChild);
    if (!records.length) box.appendChild(Z.el('p', { text: 'The device has no Wi-Fi settings.' }));
    records.forEach(function (r, pos) { box.appendChild(wifiForm(r, pos)); });
  }

  function showForwarding(rules) {
    var body = Z.$('forwarding').querySelector('tbody');
    while (body.firstChild) body.removeChild(body.firstChild);
    rules.forEach(function (r, pos) {
      var remove = Z.el('button', { type: 'button', class: 'danger', text: 'Remove' });
      remove.addEventListener('click', function () {
        remove.disabled = true;
        Z.api([Z.deleteRecord(FORWARDING.id, FORWARDING.fields, pos)], { save: true })
          .then(function () { return load(); }, function (err) {
            Z.message(Z.$('forward-msg'), err.message, false);
          });
      });
      body.appendChild(Z.el('tr', {}, [
        Z.el('td', { text: r[0] || '' }), Z.el('td', { text: (r[1] || '').toUpperCase() }),
        Z.el('td', { text: r[2] || '' }), Z.el('td', { text: r[3] || '' }), Z.el('td', { text: r[4] || '' }),
        Z.el('td', {}, [Z.pill(r[5] === '1' ? 'on' : 'off', r[5] === '1' ? 'ok' : '')]),
        Z.el('td', {}, [remove])
      ]));
    });
    if (!rules.length) body.appendChild(Z.el('tr', {}, [Z.el('td', { colspan: '7', text: 'No rules.' })]));
  }

  function load() {
    return Z.api([Z.readRecords(WIFI.id, WIFI.fields), Z.readRecords(FORWARDING.id, FORWARDING.fields)])
      .then(function (reply) {
        showWifi(Z.records(reply.rq[0], WIFI.fields));
        showForwarding(Z.records(reply.rq[1], FORWARDING.fields));
        Z.$('loaded').textContent = 'Read ' + new Date().toLocaleTimeString();
      }, function (err) {
        Z.$('loaded').textContent = 'No answer from the device (' + err.message + ')';
      });
  }

  Z.$('forward-add').addEventListener('submit', function (e) {
    e.preventDefault();
    var msg = Z.$('forward-msg');
    var fields = [Z.$('fw-name').value.trim(), Z.$('fw-proto').value, Z.$('fw-ext').value.trim(),
      Z.$('fw-ip').value.trim(), Z.$('fw-int').value.trim(), '1'];
    var problem = check(fields);
    if (!isPort(fields[2]) || !isPort(fields[4])) problem = 'Ports are numbers from 1 to 65535.';
    if (!/^\d{1,3}(\.\d{1,3}){3}$/.test(fields[3])) problem = 'The address is an IPv4 address such as 192.168.1.20.';
    if (!fields[0]) problem = 'The rule needs a name.';
    if (problem) { Z.message(msg, problem, false); return; }
    Z.api([Z.writeRecord(FORWARDING.id, FORWARDING.fields, -1, fields)], { save: true }).then(function (reply) {
      var status = reply.rq[0] ? reply.rq[0].status : 0;
      if (status !== 20) { Z.message(msg, 'The device refused the rule (status ' + status + ').', false); return; }
      Z.message(msg, 'Rule added.', true);
      Z.$('forward-add').reset();
      return load();
    }, function (err) { Z.message(msg, err.message, false); });
  });

  load();
})();
