// The start page (desktop and mobile): polls the status API and shows the
// device's state. Cards that a page does not have are skipped.
'use strict';

(function () {
  var Z = zezez;
  var POLL_MS = 5000;
  var WIFI = { id: 50, fields: 6 };
  var FORWARDING = { id: 51, fields: 6 };

  function fill(cardId, nodes) {
    var card = Z.$(cardId);
    if (!card) return;
    var body = card.querySelector('.body');
    while (body.firstChild) body.removeChild(body.firstChild);
    nodes.forEach(function (n) { if (n) body.appendChild(n); });
  }

  function stateKind(state) {
    return /^(up|connected|active)$/.test(state) ? 'ok' : /^(down|disconnected|error)$/.test(state) ? 'bad' : 'warn';
  }

  // The access kind of a WAN service, from its type and its line's link type.
  function serviceKind(service, line) {
    var kinds = {
      'ip MDMVS_EOA': 'IPoE', 'ip MDMVS_IPOA': 'IPoA',
      'ppp MDMVS_EOA': 'PPPoE', 'ppp MDMVS_PPPOA': 'PPPoA'
    };
    return kinds[service.type + ' ' + line.link_type] || service.type || '?';
  }

  function interfaces(wan) {
    var names = (wan && wan.iface_names) || {};
    return Object.keys(names).map(function (name) { return { name: name, iface: names[name] || {} }; });
  }

  function showInternet(wan) {
    var nodes = [];
    interfaces(wan).forEach(function (entry) {
      var line = entry.iface;
      if (line.is_wan !== true) return;
      var dsl = line.dsl || {};
      var pvc = line.pvc_settings ? line.pvc_settings.vpi + '/' + line.pvc_settings.vci : null;
      nodes.push(Z.kv([
        ['Line', entry.name + (line.type === 'atm' ? ' (ATM)' : '')],
        ['State', line.status ? Z.pill(line.status, stateKind(line.status)) : null],
        ['Mode', dsl.mode],
        ['Rate', dsl.downstream_kbps ? dsl.downstream_kbps + ' / ' + dsl.upstream_kbps + ' kbit/s' : null],
        ['Quality', dsl.line_quality],
        ['PVC', pvc]
      ]));
      var services = line.services || {};
      var rows = Object.keys(services).map(function (key) {
        var s = services[key] || {};
        return Z.el('tr', {}, [
          Z.el('td', { text: s.name || key }),
          Z.el('td', { text: serviceKind(s, line) }),
          Z.el('td', {}, [Z.pill(s.status || 'unknown', stateKind(s.status || ''))]),
          Z.el('td', { class: 'addr', text: s.ip || '' })
        ]);
      });
      if (rows.length) {
        nodes.push(Z.el('table', {}, [
          Z.el('thead', {}, [Z.el('tr', {}, ['Service', 'Kind', 'State', 'Address'].map(function (h) {
            return Z.el('th', { text: h });
          }))]),
          Z.el('tbody', {}, rows)
        ]));
      }
    });
    fill('card-internet', nodes.length ? nodes : [Z.el('p', { text: 'No WAN line is configured.' })]);
  }

  function showLan(wan) {
    var br = ((wan && wan.iface_names) || {}).br0;
    if (!br) { fill('card-lan', [Z.el('p', { text: 'No LAN bridge.' })]); return; }
    var s = (br.services || {}).br0 || {};
    fill('card-lan', [Z.kv([
      ['Bridge', 'br0'],
      ['IPv4', s.ip ? s.ip + (s.netmask ? ' / ' + s.netmask : '') : null],
      ['IPv6', s.useipv6 === true ? s.ipv6 : null],
      ['Link-local', s.useipv6 === true ? s.alias_ipv6 : null],
      ['MAC', br.mac],
      ['DHCP', s.dhcp_server ? 'on, ' + (s.dhcp_range || '') : 'off'],
      ['Ports', (br.members || []).join(', ')]
    ])]);
  }

  function showWifi(wifi, settings) {
    wifi = wifi || {};
    var radios = wifi.radios || [];
    var nodes = [Z.kv([['Country', wifi.CountryCode]])];
    var rows = radios.map(function (r, k) {
      // The settings records are the authority for names; the radio data
      // shows what runs.
      var rec = settings[k] || [];
      var on = rec[5] !== undefined && rec[5] !== null ? rec[5] === '1' : r.enabled;
      return Z.el('tr', {}, [
        Z.el('td', { text: r.band || rec[0] || '' }),
        Z.el('td', { class: 'ssid', text: rec[1] || r.ssid || '' }),
        Z.el('td', { text: String(rec[4] || r.channel || '') }),
        Z.el('td', {}, [Z.pill(on ? 'on' : 'off', on ? 'ok' : 'bad')]),
        Z.el('td', { text: r.clients !== undefined ? String(r.clients) : '' })
      ]);
    });
    if (rows.length) {
      nodes.push(Z.el('table', {}, [
        Z.el('thead', {}, [Z.el('tr', {}, ['Band', 'Name', 'Channel', 'State', 'Clients'].map(function (h) {
          return Z.el('th', { text: h });
        }))]),
        Z.el('tbody', {}, rows)
      ]));
    }
    fill('card-wifi', nodes);
  }

  function showLte(status, subnet) {
    var s = subnet || {};
    fill('card-lte', [Z.kv([
      ['Status', Z.pill(s.state || 'code ' + status, s.state === 'connected' ? 'ok' : 'warn')],
      ['Operator', s.operator],
      ['Technology', s.technology],
      ['Signal', s.rsrp_dbm !== undefined ? s.rsrp_dbm + ' dBm (RSRP)' : null],
      ['Address', s.ip],
      ['Subnet', s.subnet]
    ])]);
  }

  function showUsb(volume) {
    var devices = (volume && volume.devices) || [];
    fill('card-usb', devices.length ? devices.map(function (d) {
      var used = d.size_mb ? Math.round((100 * d.used_mb) / d.size_mb) + '% used of ' + (d.size_mb / 1000).toFixed(1) + ' GB' : null;
      return Z.kv([['Volume', d.label], ['File system', d.fs], ['Space', used], ['Share', d.share]]);
    }) : [Z.el('p', { text: 'No USB storage is attached.' })]);
  }

  function showUpdate(update) {
    if (!update) { fill('card-firmware', []); return; }
    fill('card-firmware', [Z.kv([
      ['Update', update.available ? Z.pill('version ' + update.version + ' available', 'warn') : Z.pill('up to date', 'ok')],
      ['Automatic', update.enable ? 'on' : 'off'],
      ['Server', update.server]
    ])]);
  }

  function showForwarding(rules) {
    var active = rules.filter(function (r) { return r[5] === '1'; }).length;
    fill('card-forwarding', [
      Z.kv([['Rules', String(rules.length)], ['Active', String(active)]]),
      Z.el('a', { href: Z.cgi() + '?v2_view=settings.html', text: 'Edit rules' })
    ]);
  }

  function showSystem(reply) {
    fill('card-system', [Z.kv([
      ['Logged in', reply.auth ? 'yes' : 'no'],
      ['Configuration', reply.defaultConf === 20 ? 'factory settings' : 'customised'],
      ['Configuration status', reply.getConfigStatus],
      ['Restart needed', reply.needReset ? 'yes' : 'no'],
      ['Password status', reply.passwStatus],
      ['SIM PIN status', reply.pinstatus]
    ])]);
  }

  function render(reply) {
    var wifi = Z.records(reply.rq[0], WIFI.fields);
    var rules = Z.records(reply.rq[1], FORWARDING.fields);
    showInternet(reply.rpcWAN);
    showLan(reply.rpcWAN);
    showWifi(reply.rpcWiFi, wifi);
    showLte(reply.lteStatus, reply.lte_subnet);
    showUsb(reply.usb_volume);
    showUpdate(reply.autoupdate);
    showForwarding(rules);
    showSystem(reply);
    var updated = Z.$('updated');
    updated.textContent = 'Updated ' + new Date().toLocaleTimeString();
    updated.className = 'note';
  }

  function poll() {
    Z.api([Z.readRecords(WIFI.id, WIFI.fields), Z.readRecords(FORWARDING.id, FORWARDING.fields)])
      .then(render, function (err) {
        var updated = Z.$('updated');
        updated.textContent = 'No answer from the device (' + err.message + ')';
        updated.className = 'note bad';
      })
      .then(function () { setTimeout(poll, POLL_MS); });
  }

  document.addEventListener('DOMContentLoaded', poll);
})();
