#!/usr/bin/perl
# Writes a small country database for the tests: make_test_db.pl OUTPUT
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: $0 OUTPUT\n";
my %types = (
    country   => 'map',
    continent => 'map',
    iso_code  => 'utf8_string',
    code      => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'Test-Country',
    languages                => ['en'],
    description              => { en => 'Country database for tests' },
    remove_reserved_networks => 0,
    alias_ipv6_to_ipv4       => 1,
    map_key_type_callback    => sub { $types{ $_[0] } },
);
my %networks = (
    '81.2.69.0/24'     => [ 'GB', 'EU' ],
    '10.0.0.0/8'       => [ 'FR', 'EU' ],
    '203.0.113.0/24'   => [ 'AU', 'OC' ],
    '2001:db8::/32'    => [ 'US', 'NA' ],
);
for my $net (sort keys %networks) {
    my ($country, $continent) = @{ $networks{$net} };
    $tree->insert_network($net, { country => { iso_code => $country }, continent => { code => $continent } });
}
# An entry without a country.
$tree->insert_network('198.51.100.0/24', { continent => { code => 'EU' } });
open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot close $out: $!\n";
