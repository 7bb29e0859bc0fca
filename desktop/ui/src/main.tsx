import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { bakeShadows } from './lib/shadowBitmaps';
import { listenForProgramEnding } from './lib/programEnding';
import { readAppVersion } from './app/appVersion';
import { connectApiClient } from './app/connectApiClient';
import { ErrorBoundary } from './app/ErrorBoundary';
import { PageRoot } from './app/PageRoot';

connectApiClient();
bakeShadows();
void listenForProgramEnding().catch((err) => console.warn('[SystemEvents] program ending not heard:', err));

const root = document.getElementById('root');
// The version first: every request names it, the first ones included.
void readAppVersion().then(() => {
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <ErrorBoundary>
        <PageRoot />
      </ErrorBoundary>
    </StrictMode>,
  );
});
