import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { initLocale } from './lib/i18n';
import { startTransport } from './lib/invoke';
import './styles.css';

// First of all: the loopback token leaves the address bar before anything else can read it.
startTransport(window);

await initLocale();

const root = document.getElementById('root');
if (!root) throw new Error('root element missing');
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
