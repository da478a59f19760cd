import { render, screen } from '@testing-library/react';
import { FakeBridge } from '@/testing/fakeBridge';
import { App } from './App';

describe('App', () => {
  afterEach(() => {
    window.localStorage.clear();
  });

  it('opens in zh-CN on the router section and tells the native side its language', async () => {
    const bridge = new FakeBridge().answer('identity_status', () => ({ phase: 'connected', error_code: null }));
    render(<App api={bridge.api()} />);
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('路由控制');
    expect(document.querySelector('main')).toHaveAttribute('data-section', 'router');
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(document.documentElement.dataset.theme).toBe('warm');
    expect(bridge.callsOf('set_native_language')).toEqual([
      { command: 'set_native_language', args: { language: 'zh-CN' } },
    ]);
  });
});
