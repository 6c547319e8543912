'use strict';
// The application's own built-in page data (generated/defaults.js, written
// at build time from the program's defaults), laid out for the pages:
// - KELVO_INTERFACE_DEFAULT: the home page settings used whenever the release
//   configuration carries none;
// - the addresses and card presets of KELVO_VISUAL_CONFIG, shown until the
//   first state rendering;
// - KELVO_DEFAULT_NEWS: the built-in post, in Russian as the application
//   carries it and in English with the same address, date and picture.
const KELVO_INTERFACE_DEFAULT = KELVO_DEFAULTS.interface;

(() => {
  const links = KELVO_INTERFACE_DEFAULT.links || {};
  const config = KELVO_VISUAL_CONFIG;
  config.soc_tg_link = links.telegram || '';
  config.soc_discord_link = links.discord || '';
  config.menu_order.forEach((key) => { config['menu_' + key + '_url'] = links[key] || ''; });
  [1, 2, 3, 4].forEach((id) => {
    const card = (KELVO_INTERFACE_DEFAULT.servers || []).find((c) => c && c.id === id) || {};
    const prefix = 'server_' + id + '_';
    config[prefix + 'rates'] = card.rate ? String(card.rate) : '';
    config[prefix + 'server_name'] = card.name || '';
    config[prefix + 'url'] = card.url || '';
    if (card.status === 'start') {
      config[prefix + 'server_info'] = 2;
      config[prefix + 'server_info_start'] = card.startDate || '';
      config[prefix + 'server_info_obt'] = card.obtDate || '';
    }
  });

  const ru = JSON.parse(JSON.stringify(KELVO_DEFAULTS.state.config.news || []));
  KELVO_DEFAULT_NEWS.ru = ru;
  KELVO_DEFAULT_NEWS.en = ru.map((post) => Object.assign({}, post, {
    title: 'Telegram bonus',
    text: 'Daily Donate Coin giveaway with automatic delivery! Every participant gets a guaranteed PA and PB bonus!',
  }));
})();
