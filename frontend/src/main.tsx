// Entry point of the browser front end. A tab without the session secret the
// launch page leaves behind gets only the way in.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { sessionSecret } from './api/session';
import { NeedLaunch } from './components/NeedLaunch';
import './index.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>{sessionSecret() ? <App /> : <NeedLaunch />}</StrictMode>,
);
