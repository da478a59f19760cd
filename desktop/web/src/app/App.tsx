// The window's frame. Sections mount inside it as they are built under
// src/features/<section>/.
export function App() {
  return (
    <div className="app-shell">
      <header className="app-shell__header">
        <h1 className="app-shell__brand">VornelithRouter</h1>
      </header>
      <main className="app-shell__content" />
    </div>
  );
}
