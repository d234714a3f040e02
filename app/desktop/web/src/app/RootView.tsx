export function RootView() {
  return <main className="tamsu-app">Tamsu</main>;
}
