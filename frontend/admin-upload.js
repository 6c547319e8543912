'use strict';
// Hosting card of the administrator screen: the hosting profiles, their
// editing, the connection test, the SFTP fingerprint and the upload of the
// package already built. Profiles reach the application only through the
// save routine, which takes what `collect` answers.

const KELVO_UPLOAD_PROTOCOL_HINTS = {
  ftp: 'FTP передаёт пароль без шифрования. Если хостинг поддерживает FTPS или SFTP, выберите его.',
  ftps: 'FTPS использует явный TLS и проверяет сертификат сервера.',
  sftp: 'SFTP использует SSH и проверяет сохранённый отпечаток сервера.',
};

// A random version 4 UUID; randomUUID exists only in secure contexts.
function kelvoUUID() {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
}

const KelvoUploadView = {
  servers: [],
  selected: '',

  markup() {
    return `
      <fieldset class="admin-lock"><section class="admin-card hosting-card" aria-labelledby="hosting-title">
        <h3 id="hosting-title">Хостинг <small>для выгрузки</small></h3>
        <div class="admin-row hosting-profile-row">
          <div class="admin-field"><label for="upload-profile">Профиль подключения</label>
            <select id="upload-profile"></select></div>
          <div class="hosting-profile-actions">
            <button type="button" id="upload-add" class="secondary-btn"><i class="fa-solid fa-plus" aria-hidden="true"></i> Добавить</button>
            <button type="button" id="upload-delete" class="secondary-btn"><i class="fa-solid fa-trash-can" aria-hidden="true"></i> Удалить</button>
          </div>
        </div>
        <p id="upload-empty" class="admin-help">Для сборки на ПК подключение не требуется. Добавьте хостинг, когда будете готовы выгружать пакет.</p>
        <div id="upload-fields">
          <div class="admin-row admin-row-3">
            <div class="admin-field"><label for="upload-name">Название</label>
              <input id="upload-name" type="text" placeholder="Основной сервер"></div>
            <div class="admin-field"><label for="upload-protocol">Протокол</label>
              <select id="upload-protocol"><option value="ftps">FTPS (TLS)</option><option value="sftp">SFTP (SSH)</option><option value="ftp">FTP</option></select></div>
            <div class="admin-field"><label for="upload-port">Порт</label>
              <input id="upload-port" type="number" min="1" max="65535"></div>
          </div>
          <p id="upload-protocol-hint" class="admin-help"></p>
          <div class="admin-row">
            <div class="admin-field"><label for="upload-host">Хост</label>
              <input id="upload-host" type="text" spellcheck="false" autocapitalize="off" placeholder="ftp.example.com"></div>
            <div class="admin-field"><label for="upload-username">Пользователь</label>
              <input id="upload-username" type="text" spellcheck="false" autocomplete="off" autocapitalize="off"></div>
          </div>
          <div class="admin-field"><label for="upload-password">Пароль</label>
            <div class="path-pick"><input id="upload-password" type="password" autocomplete="new-password" spellcheck="false" data-lpignore="true">
              <button type="button" id="upload-show-password" class="secondary-btn" aria-pressed="false" aria-controls="upload-password">Показать</button></div>
            <p id="upload-password-hint" class="admin-help"></p></div>
          <label class="admin-check"><input type="checkbox" id="upload-clear-password"><span>Удалить сохранённый пароль</span></label>
          <div id="upload-fingerprint-row" class="admin-field"><label for="upload-fingerprint">Отпечаток SFTP-сервера (SHA-256)</label>
            <div class="path-pick"><input id="upload-fingerprint" type="text" spellcheck="false" placeholder="SHA256:…">
              <button type="button" id="upload-get-fingerprint" class="secondary-btn">Получить</button></div>
            <p class="admin-help">Сверьте с отпечатком в панели хостинга и сохраните профиль. При смене отпечатка подключение будет остановлено.</p></div>
          <div class="admin-field"><label for="upload-remote-root">Папка на сервере</label>
            <input id="upload-remote-root" type="text" spellcheck="false" placeholder="/public_html/updates">
            <p class="admin-help">Общая папка обновлений. Каталог interlude/ или classic/ добавится автоматически.</p></div>
          <div class="admin-field"><label for="upload-public-url">Публичный HTTPS-адрес этой папки</label>
            <input id="upload-public-url" type="text" spellcheck="false" placeholder="https://files.example.com/updates/">
            <p class="admin-help">По этому адресу игроки скачивают файлы. Он отличается от FTP-пути.</p></div>
          <label class="admin-check"><input type="checkbox" id="upload-only-new"><span>Отправлять только новые архивы<small>Архивы, которые уже лежат на хостинге с тем же размером, не отправляются заново. Списки файлов и launcher.json отправляются всегда.</small></span></label>
          <div class="admin-actions">
            <button type="button" id="upload-save" class="primary-btn">Сохранить профиль</button>
            <button type="button" id="upload-test" class="secondary-btn">Проверить соединение</button>
          </div>
          <p id="upload-result" class="admin-result-line" role="status" hidden></p>
        </div>
        <label class="admin-check" id="upload-include-config-row"><input type="checkbox" id="upload-include-config"><span>Также выгружать launcher.json<small>Адрес выбранного пакета обновится автоматически. Для игроков сохраните EXE на вкладке «Клиенты и адреса».</small></span></label>
      </section></fieldset>`;
  },

  el(id) {
    return document.getElementById(id);
  },

  current() {
    return this.servers.find((s) => s.id === this.selected) || null;
  },

  init() {
    this.el('upload-add').addEventListener('click', () => this.add());
    kelvoOn(this.el('upload-delete'), 'click', () => this.confirmRemove());
    this.el('upload-profile').addEventListener('change', () => {
      this.store();
      this.selected = this.el('upload-profile').value;
      this.render();
      this.result(null);
    });
    this.el('upload-protocol').addEventListener('change', () => {
      const port = this.el('upload-port');
      if (['', '21', '22', '990'].includes(port.value.trim())) port.value = this.el('upload-protocol').value === 'sftp' ? '22' : '21';
      this.protocolHint();
    });
    this.el('upload-show-password').addEventListener('click', () => {
      const field = this.el('upload-password');
      this.mask(field.type !== 'password');
    });
    this.el('upload-after').addEventListener('change', () => this.buildLabel());
    this.fill(kelvoPage.state && kelvoPage.state.admin);
  },

  fill(admin) {
    const upload = (admin && admin.upload) || {};
    this.servers = JSON.parse(JSON.stringify(Array.isArray(upload.servers) ? upload.servers : []));
    const wanted = this.servers.find((s) => s.id === upload.selected);
    this.selected = wanted ? wanted.id : this.servers.length ? this.servers[0].id : '';
    this.el('upload-after').checked = !!upload.afterPack;
    this.el('upload-include-config').checked = upload.includeConfig !== false;
    this.render();
  },

  mask(on) {
    this.el('upload-password').type = on ? 'password' : 'text';
    const button = this.el('upload-show-password');
    button.textContent = on ? 'Показать' : 'Скрыть';
    button.setAttribute('aria-pressed', String(!on));
  },

  protocolHint() {
    const protocol = this.el('upload-protocol').value;
    this.el('upload-fingerprint-row').hidden = protocol !== 'sftp';
    this.el('upload-protocol-hint').textContent = KELVO_UPLOAD_PROTOCOL_HINTS[protocol] || '';
  },

  buildLabel() {
    this.el('pack-start').textContent = this.el('upload-after').checked ? 'Собрать и выгрузить' : 'Собрать на ПК';
  },

  render() {
    const select = this.el('upload-profile');
    select.replaceChildren();
    if (!this.servers.length) {
      select.appendChild(new Option('Хостинг не добавлен', ''));
    } else {
      this.servers.forEach((s) => select.appendChild(new Option(s.name || 'Без названия', s.id)));
    }
    const server = this.current();
    select.value = server ? server.id : '';
    select.disabled = !server;
    this.el('upload-delete').disabled = !server;
    this.el('upload-empty').hidden = !!server;
    this.el('upload-fields').hidden = !server;
    // the switch is about the selected profile's uploads
    this.el('upload-include-config-row').hidden = !server;
    if (server) {
      const text = (v) => (v == null ? '' : String(v));
      this.el('upload-name').value = text(server.name);
      this.el('upload-protocol').value = server.protocol || 'ftps';
      this.el('upload-port').value = server.port ? String(server.port) : '';
      this.el('upload-host').value = text(server.host);
      this.el('upload-username').value = text(server.username);
      // the application never sends a stored password back
      this.el('upload-password').value = text(server.password);
      this.el('upload-clear-password').checked = !!server.clearPassword;
      this.el('upload-fingerprint').value = text(server.fingerprint);
      this.el('upload-remote-root').value = text(server.remoteRoot);
      this.el('upload-public-url').value = text(server.publicUrl);
      // on unless the profile says otherwise (profiles saved before the switch existed)
      this.el('upload-only-new').checked = server.onlyNewArchives !== false;
      this.mask(true);
      this.el('upload-password').placeholder = server.hasPassword ? 'Пароль сохранён; оставьте пустым, чтобы не менять' : 'Введите пароль';
      this.el('upload-password-hint').textContent = server.hasPassword ? 'Пароль сохранён для этого подключения.' : 'Сохранится защищённым средствами Windows.';
      this.protocolHint();
    }
    this.buildLabel();
    KelvoSelect.refresh();
  },

  // Copies the field block into the selected profile of the working list.
  store() {
    const server = this.current();
    if (!server) return;
    const trimmed = (id) => this.el(id).value.trim();
    server.name = trimmed('upload-name');
    server.protocol = this.el('upload-protocol').value;
    const port = this.el('upload-port').value.trim();
    server.port = port === '' ? 0 : Number(port) || 0;
    server.host = trimmed('upload-host');
    server.username = trimmed('upload-username');
    server.password = this.el('upload-password').value;
    server.clearPassword = this.el('upload-clear-password').checked;
    server.fingerprint = trimmed('upload-fingerprint');
    server.remoteRoot = trimmed('upload-remote-root');
    server.publicUrl = trimmed('upload-public-url');
    server.onlyNewArchives = this.el('upload-only-new').checked;
  },

  add() {
    this.store();
    const id = kelvoUUID();
    this.servers.push({
      id,
      name: 'Хостинг ' + (this.servers.length + 1),
      protocol: 'ftps',
      host: '',
      port: 21,
      username: '',
      password: '',
      hasPassword: false,
      remoteRoot: '/public_html/updates',
      publicUrl: '',
      fingerprint: '',
      onlyNewArchives: true,
    });
    this.selected = id;
    this.render();
    this.el('upload-name').focus();
  },

  // Deleting asks first: the deletion (and of the profile's stored
  // password) is committed by the next save from any tab.
  async confirmRemove() {
    const server = this.current();
    if (!server) return;
    const name = server.name || 'Без названия';
    const sure = await kelvoAdminConfirm({
      title: 'Удалить профиль хостинга?',
      text: 'Профиль «' + name + '» будет удалён из списка вместе с сохранённым паролем при следующем сохранении настроек.',
      confirm: 'Удалить',
    });
    // a save meanwhile refills the list: the profile is found again by its id
    if (!sure || kelvoPage.state.busy || !this.servers.some((s) => s.id === server.id)) return;
    this.selected = server.id;
    this.remove();
  },

  remove() {
    this.servers = this.servers.filter((s) => s.id !== this.selected);
    this.selected = this.servers.length ? this.servers[0].id : '';
    this.render();
  },

  collect() {
    this.store();
    return {
      afterPack: this.el('upload-after').checked,
      includeConfig: this.el('upload-include-config').checked,
      selected: this.selected,
      servers: JSON.parse(JSON.stringify(this.servers)),
    };
  },

  // The result line: null hides it.
  result(text, error) {
    const line = this.el('upload-result');
    if (text == null) {
      line.hidden = true;
      return;
    }
    line.textContent = text;
    line.hidden = false;
    if (error) line.dataset.error = 'true';
    else delete line.dataset.error;
  },
};
