'use strict';
// Home page settings used whenever the release configuration carries none.
const KELVO_INTERFACE_DEFAULT = {
  servers: [
    { id: 1, name: 'Glacier', rate: 20, status: 'soon', startDate: '', obtDate: '', url: '', animated: false },
    { id: 2, name: 'Frostfall', rate: 101, status: 'start', startDate: '14.08.2026', obtDate: '12.08.2026', url: 'https://kelvo.example/servers/frostfall', animated: true },
    { id: 3, name: 'Aurora', rate: 1200, status: 'soon', startDate: '', obtDate: '', url: '', animated: false },
    { id: 4, name: 'Rime', rate: 100, status: 'soon', startDate: '', obtDate: '', url: '', animated: false },
  ],
  links: {
    account: 'https://kelvo.example/account',
    registration: 'https://kelvo.example/register',
    support: 'https://kelvo.example/support',
    streams: 'https://kelvo.example/streams',
    donate: 'https://kelvo.example/donate',
    telegram: 'https://kelvo.example/telegram',
    discord: 'https://kelvo.example/discord',
  },
  serverOrder: [1, 2, 3, 4],
  sidebarCollapsed: false,
};
