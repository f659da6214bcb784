// The start page (desktop and mobile): polls the status API and shows the
// device's state in words. Cards that a page does not have are skipped.
'use strict';

(function () {
  var Z = zezez;
  var t = Z.t;
  var POLL_MS = 5000;
  // Band, name, security, channel, on: the records without their last field,
  // the Wi-Fi key, which the start page has no use for.
  var WIFI = { id: 50, fields: 5 };
  var FORWARDING = { id: 51, fields: 6 };
  var lastUpdate = null;

  function fill(cardId, nodes) {
    var card = Z.$(cardId);
    if (!card) return;
    var body = Z.clear(card.querySelector('.body'));
    nodes.forEach(function (n) { if (n) body.appendChild(n); });
  }

  // The words the device uses for states, as the owner reads them.
  var STATES = {
    up: ['state_connected', 'ok'], connected: ['state_connected', 'ok'], active: ['state_active', 'ok'],
    down: ['state_disconnected', 'bad'], disconnected: ['state_disconnected', 'bad'], error: ['state_error', 'bad'],
    standby: ['state_standby', 'warn'], connecting: ['state_connecting', 'warn']
  };
  function state(word) {
    var known = STATES[word];
    return known ? Z.pill(t(known[0]), known[1]) : Z.pill(t('state_unknown'), 'warn');
  }

  // The access kind of a WAN service, from its type and its line's link type.
  function serviceKind(service, line) {
    var kinds = {
      'ip MDMVS_EOA': 'IPoE', 'ip MDMVS_IPOA': 'IPoA',
      'ppp MDMVS_EOA': 'PPPoE', 'ppp MDMVS_PPPOA': 'PPPoA'
    };
    return kinds[service.type + ' ' + line.link_type] || t('unknown');
  }


  function showInternet(wan) {
    var nodes = [];
    var names = (wan && wan.iface_names) || {};
    Object.keys(names).forEach(function (name) {
      var line = names[name] || {};
      if (line.is_wan !== true) return;
      var dsl = line.dsl || {};
      nodes.push(Z.kv([
        [t('line'), dsl.mode ? t('line_dsl', { mode: dsl.mode }) : t('line_other')],
        [t('state'), line.status ? state(line.status) : null],
        [t('speed'), dsl.downstream_kbps ? t('speed_value', { down: Z.number(dsl.downstream_kbps / 1000), up: Z.number(dsl.upstream_kbps / 1000) }) : null],
        [t('line_quality'), dsl.line_quality]
      ]));
      // One line per service: its name, then its kind, state and address.
      var services = line.services || {};
      var rows = Object.keys(services).map(function (key) {
        var s = services[key] || {};
        return [s.name || key, [serviceKind(s, line) + ' ', state(s.status), s.ip ? ' ' + s.ip : null]];
      });
      if (rows.length) nodes.push(Z.el('h3', { text: t('connections') }), Z.kv(rows));
    });
    fill('card-internet', nodes.length ? nodes : [Z.el('p', { text: t('no_wan') })]);
  }

  function showLan(wan) {
    var home = Z.homeNetwork(wan);
    if (!home) { fill('card-lan', [Z.el('p', { text: t('no_lan') })]); return; }
    var s = home.service;
    var members = home.iface.members || [];
    var wired = members.filter(function (m) { return /^eth/.test(m); }).length;
    var radios = members.filter(function (m) { return /^wl/.test(m); }).length;
    fill('card-lan', [Z.kv([
      [t('router_address'), s.ip],
      [t('ipv6_address'), s.useipv6 === true && s.ipv6 ? s.ipv6.split('/')[0] : null],
      [t('dhcp'), s.dhcp_server ? t('dhcp_on', { range: (s.dhcp_range || '').replace('-', ' – ') }) : t('off')],
      [t('ports'), members.length ? t('ports_value', { wired: wired, radios: radios }) : null]
    ])]);
  }

  function showWifi(wifi, settings) {
    wifi = wifi || {};
    var radios = wifi.radios || [];
    // One line per radio: its band, then the network's name, on or off, and
    // the devices connected. The settings records are the authority for names
    // and on/off; the radio data shows what runs.
    var rows = radios.map(function (r, k) {
      var rec = settings[k] || [];
      var on = rec[4] !== undefined && rec[4] !== null ? rec[4] === '1' : r.enabled;
      return [r.band || rec[0] || '', [rec[1] || r.ssid || '', ' ', Z.pill(on ? t('on') : t('off'), on ? 'ok' : 'bad'),
        on && r.clients !== undefined ? ' ' + t('devices_value', { count: r.clients }) : null]];
    });
    fill('card-wifi', [rows.length ? Z.kv(rows) : Z.el('p', { text: t('no_wifi') })]);
  }

  // Signal strength in words, from the reference signal received power.
  function signal(rsrp) {
    if (rsrp === undefined || rsrp === null) return null;
    var word = rsrp >= -90 ? 'signal_excellent' : rsrp >= -105 ? 'signal_good' : rsrp >= -115 ? 'signal_fair' : 'signal_poor';
    return t(word);
  }

  // lte_subnet comes with status 76, the modem registered and ready.
  function showLte(subnet) {
    if (!subnet) { fill('card-lte', [Z.el('p', { text: t('lte_none') })]); return; }
    fill('card-lte', [Z.kv([
      [t('state'), state(subnet.state)],
      [t('operator'), subnet.operator],
      [t('technology'), subnet.technology],
      [t('signal'), signal(subnet.rsrp_dbm)],
      [t('address'), subnet.ip]
    ])]);
  }

  function showUsb(volume) {
    var devices = (volume && volume.devices) || [];
    fill('card-usb', devices.length ? devices.map(function (d) {
      var used = d.size_mb ? t('space_value', { used: Z.number(d.used_mb / 1000), size: Z.number(d.size_mb / 1000), percent: Math.round((100 * d.used_mb) / d.size_mb) }) : null;
      return Z.kv([[t('volume'), d.label], [t('space'), used], [t('share'), d.share]]);
    }) : [Z.el('p', { text: t('no_usb') })]);
  }

  function showUpdate(update) {
    if (!update) { fill('card-firmware', []); return; }
    fill('card-firmware', [Z.kv([
      [t('update'), update.available ? Z.pill(t('update_available', { version: update.version }), 'warn') : Z.pill(t('up_to_date'), 'ok')],
      [t('automatic_updates'), update.enable ? t('on') : t('off')]
    ])]);
  }

  function showForwarding(rules) {
    var active = rules.filter(function (r) { return r[5] === '1'; }).length;
    fill('card-forwarding', [
      Z.kv([[t('rules'), String(rules.length)], [t('active'), String(active)]]),
      Z.el('a', { href: Z.pageUrl('settings.html'), text: t('edit_rules') })
    ]);
  }

  // The demo device's status codes in words; a code it does not know stays
  // visible, as "unknown (code)".
  function coded(table, code) {
    return table[code] ? t(table[code]) : t('unknown_code', { code: code });
  }

  function showSystem(reply) {
    fill('card-system', [Z.kv([
      [t('configuration'), reply.defaultConf === 20 ? t('factory_settings') : t('customised')],
      [t('saved_state'), coded({ 0: 'saved_pending', 1: 'saved_yes' }, reply.getConfigStatus)],
      [t('restart_needed'), reply.needReset ? t('yes') : t('no')],
      [t('admin_password'), coded({ 0: 'password_factory', 1: 'password_changed' }, reply.passwStatus)],
      [t('sim_pin'), coded({ 0: 'pin_ready', 1: 'pin_needed', 2: 'puk_needed' }, reply.pinstatus)]
    ])]);
  }

  function render(reply) {
    showInternet(reply.rpcWAN);
    showLan(reply.rpcWAN);
    showWifi(reply.rpcWiFi, Z.records(reply.rq[0], WIFI.fields));
    showLte(reply.lte_subnet);
    showUsb(reply.usb_volume);
    showUpdate(reply.autoupdate);
    showForwarding(Z.records(reply.rq[1], FORWARDING.fields));
    showSystem(reply);
    lastUpdate = new Date();
    var updated = Z.$('updated');
    updated.textContent = t('updated_at', { time: Z.time(lastUpdate) });
    updated.className = 'note';
    document.body.classList.remove('stale');
  }

  // The cards keep what they last showed, marked as old.
  function stale(err) {
    var updated = Z.$('updated');
    updated.textContent = lastUpdate
      ? t('not_updated_since', { time: Z.time(lastUpdate), reason: err.message })
      : t('no_answer_yet', { reason: err.message });
    updated.className = 'note bad';
    document.body.classList.add('stale');
  }

  function poll() {
    Z.api([Z.readRecords(WIFI.id, WIFI.fields), Z.readRecords(FORWARDING.id, FORWARDING.fields)])
      .then(render)
      .catch(stale)
      .then(function () { setTimeout(poll, POLL_MS); });
  }

  poll();
})();
