import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetTransport } from '@velnor/framework';

afterEach(() => {
  cleanup();
  resetTransport();
});
