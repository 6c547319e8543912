'use strict';
// Pack page of the administrator screen: the package form with the
// compression presets, and the console that follows a build or an upload.

// value, option text, tag, description
const KELVO_PACK_PRESETS = [
  ['zstd-fast', 'Zstandard · быстрое', 'БЫСТРАЯ СБОРКА', 'Подходит для частых тестовых сборок. Архив обычно немного больше, чем в сбалансированном режиме.'],
  ['zstd-balanced', 'Zstandard · сбалансированное (рекомендуется)', 'РЕКОМЕНДУЕТСЯ', 'Основной режим для патча и полного клиента: небольшой архив, быстрая сборка и распаковка у игрока.'],
  ['zstd-small', 'Zstandard · сильное', 'МЕНЬШЕ ТРАФИКА', 'Более плотное сжатие. Подготовка занимает больше времени; размер зависит от содержимого файлов.'],
  ['zstd-max', 'Zstandard · максимальное', 'ДОЛГАЯ СБОРКА', 'Минимальный размер среди режимов Zstandard. Может значительно увеличить время сборки ради небольшого выигрыша.'],
  ['gzip-1', 'Gzip · уровень 1 (быстрое)', 'СОВМЕСТИМОСТЬ', 'Быстрое сжатие для прежних версий Kelvo Updater. Как правило, архивы больше, чем при Zstandard.'],
  ['gzip-6', 'Gzip · уровень 6', 'СОВМЕСТИМОСТЬ', 'Умеренное сжатие Gzip для прежних версий лаунчера. Компромисс между временем сборки и размером.'],
  ['gzip-9', 'Gzip · уровень 9 (максимальное)', 'СОВМЕСТИМОСТЬ', 'Максимальное сжатие Gzip. Подготовка медленнее, формат поддерживается прежними версиями лаунчера.'],
];

const KELVO_PACK_COMPAT = {
  zstd: 'Для Zstandard игрокам нужен Kelvo Updater 0.1.9 или новее. Сначала обновите лаунчер, затем публикуйте пакет.',
  gzip: 'Gzip совместим с предыдущими выпусками Kelvo Updater. Полная проверка файлов по SHA-256 сохраняется.',
};

const KELVO_PACK_BADGES = {
  packing: 'Идёт сборка',
  packed: 'Пакет сохранён',
  'upload-preparing': 'Проверка пакета',
  'upload-connecting': 'Подключение',
  uploading: 'Идёт выгрузка',
  cancelled: 'Отменено',
};

const KELVO_PACK_EMPTY_LOG = 'Здесь появятся обработанные файлы и результат сборки.';

const KelvoPackView = {
  active: false,
  operation: 'pack',

  markup(hosting) {
    const options = KELVO_PACK_PRESETS.map(([value, text]) => `<option value="${value}">${text}</option>`).join('');
    return `
      <div class="admin-heading"><h2>Пакеты и публикация</h2>
        <p class="admin-note">Соберите пакет на ПК. Выгрузите его на хостинг сразу или позже.</p></div>
      <div class="pack-layout">
        <div class="pack-form">
          <fieldset id="pack-settings" aria-label="Настройки пакета">
            <section class="admin-card">
              <h3>Пакет на ПК</h3>
              <div class="admin-row admin-row-3">
                <div class="admin-field"><label for="pack-profile">Клиент</label>
                  <select id="pack-profile"><option value="interlude">Interlude</option><option value="classic">Classic</option></select></div>
                <div class="admin-field"><label for="pack-kind">Содержимое</label>
                  <select id="pack-kind"><option value="patch">Только патч</option><option value="full">Полный клиент</option></select></div>
                <div class="admin-field"><label for="pack-version">Версия</label>
                  <input id="pack-version" type="text" spellcheck="false"></div>
              </div>
              <div class="admin-field"><label for="pack-source">Исходная папка</label>
                <div class="path-pick"><input id="pack-source" type="text" readonly placeholder="Папка с подготовленными файлами"><button type="button" class="secondary-btn" data-pick="pack-source">Выбрать</button></div>
                <p class="admin-help">Для патча сохраните структуру system, textures и других папок. Для полного клиента выберите его корневую папку.</p></div>
              <div class="admin-field"><label for="pack-output">Папка результата</label>
                <div class="path-pick"><input id="pack-output" type="text" readonly placeholder="Отдельная папка вне исходного клиента"><button type="button" class="secondary-btn" data-pick="pack-output">Выбрать</button></div>
                <p class="admin-help">В ней появятся interlude/ или classic/, сжатые объекты и подписанный список файлов.</p></div>
            </section>
            <section class="admin-card">
              <h3>Сжатие и повторная сборка</h3>
              <div class="admin-field"><label for="pack-compression">Режим сжатия</label>
                <select id="pack-compression" aria-describedby="pack-compression-description pack-compatibility">${options}</select></div>
              <div class="pack-preset-note">
                <span id="pack-preset-tag" class="pack-tag"></span>
                <p id="pack-compression-description"></p>
                <p id="pack-compatibility" class="pack-compat"></p>
              </div>
              <label class="admin-check"><input type="checkbox" id="pack-reuse"><span>Использовать неизменённые архивы повторно<small>Исходный файл и архив проверяются по SHA-256 перед повторным использованием.</small></span></label>
            </section>
            <section class="admin-card">
              <h3>Правила файлов</h3>
              <details class="admin-collapsible">
                <summary>Адреса для ручной публикации (необязательно)</summary>
                <div class="admin-field"><label for="pack-bases">HTTPS-адреса папки пакета</label>
                  <textarea id="pack-bases" rows="2" spellcheck="false" placeholder="https://ваш-домен/updates/interlude/"></textarea>
                  <p class="admin-help">Один адрес на строку. При выгрузке через админку используется адрес выбранного профиля хостинга.</p></div>
              </details>
              <details class="admin-collapsible">
                <summary>Исключения и настройки игрока</summary>
                <div class="admin-field"><label for="pack-exclude">Не включать в пакет: пути, маски или папка/*</label>
                  <textarea id="pack-exclude" rows="4" spellcheck="false"></textarea></div>
                <div class="admin-field"><label for="pack-preserve">Сохранять существующие файлы игрока</label>
                  <textarea id="pack-preserve" rows="6" spellcheck="false"></textarea>
                  <p class="admin-help">Такие файлы устанавливаются только при отсутствии. Уже существующие настройки игрока сохраняются.</p></div>
              </details>
            </section>
          </fieldset>
          ${hosting}
        </div>
        <aside class="pack-console" aria-label="Ход сборки">
          <div class="pack-console-head">
            <h3 id="pack-operation-title">Операции с пакетом</h3>
            <span id="pack-phase" role="status" data-phase="ready">Готов к работе</span>
          </div>
          <div class="pack-stats">
            <div><span>Обработано</span><strong id="pack-done">0 / 0</strong></div>
            <div><span>Выполнено</span><strong id="pack-percent">0%</strong></div>
          </div>
          <progress id="pack-progress" max="100" value="0" aria-label="Прогресс сборки"></progress>
          <div id="pack-current" class="pack-current">Выберите папки и запустите сборку.</div>
          <div class="pack-log-head"><h4 id="pack-log-title">Журнал операций</h4>
            <button type="button" id="pack-log-clear" class="link-btn">Очистить</button></div>
          <div id="pack-log" class="pack-log" tabindex="0" aria-label="Журнал операций"><p class="pack-log-empty">${KELVO_PACK_EMPTY_LOG}</p></div>
          <label class="admin-switch"><input type="checkbox" id="upload-after"><span class="admin-switch-track" aria-hidden="true"></span><span>Выгрузить после сборки</span></label>
          <div class="pack-actions">
            <button type="button" id="pack-start" class="primary-btn">Собрать на ПК</button>
            <button type="button" id="admin-cancel" class="secondary-btn" disabled>Отменить</button>
          </div>
          <button type="button" id="upload-start" class="secondary-btn pack-upload">Выгрузить готовый пакет</button>
          <p class="admin-help">Готовый пакет берётся из папки результата. Повторная упаковка для выгрузки не нужна.</p>
        </aside>
      </div>`;
  },

  init() {
    const compression = document.getElementById('pack-compression');
    compression.addEventListener('change', () => this.setNote());
    document.getElementById('pack-log-clear').addEventListener('click', () => this.clear());
    this.setNote();
  },

  // Tag, description and compatibility line of the selected preset; a value
  // the list does not offer reads as "gzip-1".
  setNote() {
    const value = document.getElementById('pack-compression').value || '';
    const row = KELVO_PACK_PRESETS.find((p) => p[0] === value) || KELVO_PACK_PRESETS.find((p) => p[0] === 'gzip-1');
    document.getElementById('pack-preset-tag').textContent = row[2];
    document.getElementById('pack-compression-description').textContent = row[3];
    document.getElementById('pack-compatibility').textContent = value.startsWith('zstd-') ? KELVO_PACK_COMPAT.zstd : KELVO_PACK_COMPAT.gzip;
  },

  fill(pack) {
    const set = (id, v) => { document.getElementById(id).value = v == null ? '' : String(v); };
    const compression = document.getElementById('pack-compression');
    const wanted = pack.compression || 'gzip-1';
    // a stored value the list does not offer stays selected as itself
    compression.querySelectorAll('option[data-stored]').forEach((o) => o.remove());
    if (!Array.from(compression.options).some((o) => o.value === wanted)) {
      const extra = document.createElement('option');
      extra.value = wanted;
      extra.textContent = wanted;
      extra.dataset.stored = '1';
      compression.appendChild(extra);
    }
    compression.value = wanted;
    document.getElementById('pack-reuse').checked = pack.reuseArchives !== false;
    set('pack-profile', pack.profile);
    set('pack-kind', pack.kind);
    set('pack-version', pack.version);
    set('pack-source', pack.source);
    set('pack-output', pack.output);
    const lines = (list) => (Array.isArray(list) ? list.join('\n') : '');
    set('pack-bases', lines(pack.bases));
    set('pack-exclude', lines(pack.exclude));
    set('pack-preserve', lines(pack.preserve));
    this.setNote();
  },

  collect() {
    const value = (id) => document.getElementById(id).value;
    return {
      compression: value('pack-compression'),
      reuseArchives: document.getElementById('pack-reuse').checked,
      profile: value('pack-profile'),
      kind: value('pack-kind'),
      version: value('pack-version'),
      source: value('pack-source'),
      output: value('pack-output'),
      bases: kelvoSplitLines(value('pack-bases')),
      exclude: kelvoSplitLines(value('pack-exclude')),
      preserve: kelvoSplitLines(value('pack-preserve')),
    };
  },

  clear() {
    const log = document.getElementById('pack-log');
    const empty = document.createElement('p');
    empty.className = 'pack-log-empty';
    empty.textContent = KELVO_PACK_EMPTY_LOG;
    log.replaceChildren(empty);
  },

  start(operation) {
    this.active = true;
    this.operation = operation === 'upload' ? 'upload' : 'pack';
    this.clear();
    document.getElementById('pack-done').textContent = '0 / 0';
    document.getElementById('pack-percent').textContent = '0%';
    document.getElementById('pack-progress').value = 0;
    if (this.operation === 'upload') this.update({ phase: 'upload-preparing', message: 'Проверка готового пакета' });
    else this.update({ phase: 'preparing', message: 'Подготовка списка файлов' });
  },

  update(p) {
    if (!this.active || !p) return;
    const phase = String(p.phase || '');
    if (phase.startsWith('upload')) this.operation = 'upload';
    const upload = this.operation === 'upload';
    document.getElementById('pack-operation-title').textContent = upload ? 'Выгрузка на хостинг' : 'Сборка на ПК';

    let badge = KELVO_PACK_BADGES[phase] || 'Подготовка';
    if (phase === 'complete') badge = upload ? 'Выгружено' : 'Пакет готов';
    else if (phase === 'error') badge = upload ? 'Ошибка выгрузки' : 'Ошибка сборки';
    const badgeEl = document.getElementById('pack-phase');
    badgeEl.textContent = badge;
    badgeEl.dataset.phase = phase;

    const total = Number(p.total);
    if (Number.isFinite(total) && total > 0) {
      const done = Math.min(Math.max(Number(p.done) || 0, 0), total);
      const totalBytes = Number(p.totalBytes) || 0;
      const ratio = totalBytes > 0 ? Math.min(100, ((Number(p.bytes) || 0) / totalBytes) * 100) : (done / total) * 100;
      const percent = Math.round(ratio);
      document.getElementById('pack-done').textContent = done + ' / ' + total;
      document.getElementById('pack-percent').textContent = percent + '%';
      document.getElementById('pack-progress').value = percent;
    }

    const message = p.message ? String(p.message) : '';
    document.getElementById('pack-current').textContent = p.file ? String(p.file) : message || 'Подготовка';

    const log = document.getElementById('pack-log');
    log.querySelectorAll('.pack-log-empty').forEach((el) => el.remove());
    const row = document.createElement('div');
    row.className = 'pack-log-row';
    row.dataset.phase = phase;
    const time = document.createElement('time');
    time.textContent = new Date().toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
    const text = document.createElement('span');
    const said = message || phase;
    text.textContent = p.file ? p.file + ' — ' + said : said;
    row.append(time, text);
    log.appendChild(row);
    while (log.querySelectorAll('.pack-log-row').length > KELVO_LOG_LIMIT) log.querySelector('.pack-log-row').remove();
    log.scrollTop = log.scrollHeight;

    if (phase === 'complete' || phase === 'error' || phase === 'cancelled') this.active = false;
  },

  error(err) {
    this.update({ phase: 'error', message: kelvoErrorText(err) });
  },

  busy(on) {
    const group = document.getElementById('pack-settings');
    if (!group) return;
    group.disabled = !!on;
    document.getElementById('upload-after').disabled = !!on;
    KelvoSelect.refresh();
  },
};
